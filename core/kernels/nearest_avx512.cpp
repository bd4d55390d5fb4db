// Nearest-centre kernel for the avx512 level; CMake compiles this file for its ISA.
#define NORVANE_VECTOR_BYTES 64
#define NORVANE_SINGLE_VECTORS 4
#define NORVANE_BATCH_VECTORS 4
#define NORVANE_BATCH_ROWS 6
#define NORVANE_DOT_VECTORS 4
#define NORVANE_DOT_ROWS 6
#include "../NearestKernel.inl"

namespace norvane::kernels {

void nearest_rows_avx512(const float* panels, std::int64_t n, std::int64_t d, const float* rows,
                     std::int64_t m, NearestClusterT<float>* out) {
    nearest_rows(panels, n, d, rows, m, out);
}

void nearest_rows_avx512(const double* panels, std::int64_t n, std::int64_t d, const double* rows,
                     std::int64_t m, NearestClusterT<double>* out) {
    nearest_rows(panels, n, d, rows, m, out);
}

void nearest_rows_screened_avx512(const float* panels, std::int64_t n, std::int64_t d,
                             const float* rows, std::int64_t m, const double* norm2,
                             const double* norm, NearestClusterT<float>* out) {
    nearest_rows_screened(panels, n, d, rows, m, norm2, norm, out);
}

void nearest_rows_screened_avx512(const double* panels, std::int64_t n, std::int64_t d,
                             const double* rows, std::int64_t m, const double* norm2,
                             const double* norm, NearestClusterT<double>* out) {
    nearest_rows_screened(panels, n, d, rows, m, norm2, norm, out);
}

}  // namespace norvane::kernels
