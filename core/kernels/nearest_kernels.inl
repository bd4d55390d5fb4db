// The nearest-centre kernels of one SIMD level, and its entry points: the
// per-ISA files nearest_<level>.cpp define the level (see vector.inl) and
// include this, each compiled for its own instruction set.
#include "exact_scan.inl"
#include "few_centre_screen.inl"
#include "large_batch_screen.inl"

// The level's entry points, named after it (see NearestKernels.cpp).
#define NORVANE_CONCAT2(a, b) a##b
#define NORVANE_CONCAT(a, b) NORVANE_CONCAT2(a, b)

namespace norvane::kernels {

#define NORVANE_DEFINE_KERNELS(T)                                                           \
    void NORVANE_CONCAT(nearest_rows_, NORVANE_LEVEL)(const T* panels, std::int64_t n,      \
                                                      std::int64_t d, const T* rows,        \
                                                      std::int64_t m, NearestClusterT<T>* out) { \
        nearest_rows(panels, n, d, rows, m, out);                                           \
    }                                                                                       \
    void NORVANE_CONCAT(nearest_rows_screened_, NORVANE_LEVEL)(                             \
        const ScreenInputs<T>& in, const T* rows, std::int64_t m, NearestClusterT<T>* out,  \
        ScreenStats* stats) {                                                               \
        nearest_rows_screened(in, rows, m, out, stats);                                     \
    }                                                                                       \
    void NORVANE_CONCAT(nearest_rows_few_, NORVANE_LEVEL)(                                  \
        const ScreenInputs<T>& in, const T* rows, std::int64_t m, NearestClusterT<T>* out,  \
        ScreenStats* stats) {                                                               \
        nearest_rows_few(in, rows, m, out, stats);                                          \
    }
NORVANE_DEFINE_KERNELS(float)
NORVANE_DEFINE_KERNELS(double)
#undef NORVANE_DEFINE_KERNELS

}  // namespace norvane::kernels
