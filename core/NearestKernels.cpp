/*
 * Picks, for a SIMD level and element type, the function that finds each row's nearest packed
 * centre. One selector hands out the exact scan, the other the screened scan for large batches,
 * both as plain function pointers with no state behind them. Only the scalar scan has its body
 * here; the other kernels are declared by macro and linked in. The level is taken as given, so the
 * CPU must support it.
 */
#include "NearestKernels.hpp"

#include <cmath>

namespace norvane {

namespace kernels {

#define NORVANE_DECLARE_KERNELS(level)                                                      \
    void nearest_rows_##level(const float*, std::int64_t, std::int64_t, const float*,       \
                              std::int64_t, NearestClusterT<float>*);                       \
    void nearest_rows_##level(const double*, std::int64_t, std::int64_t, const double*,     \
                              std::int64_t, NearestClusterT<double>*);                      \
    void nearest_rows_screened_##level(const float*, std::int64_t, std::int64_t,             \
                                       const float*, std::int64_t, const double*,            \
                                       const double*, NearestClusterT<float>*);                             \
    void nearest_rows_screened_##level(const double*, std::int64_t, std::int64_t,            \
                                       const double*, std::int64_t, const double*,           \
                                       const double*, NearestClusterT<double>*);
NORVANE_DECLARE_KERNELS(baseline)
#if defined(NORVANE_HAVE_X86_KERNELS)
NORVANE_DECLARE_KERNELS(avx2)
NORVANE_DECLARE_KERNELS(avx512)
#endif
#undef NORVANE_DECLARE_KERNELS

// One centre at a time, each sum in index order: the reference every other
// level must match bit for bit.
template <class T>
void nearest_rows_scalar(const T* panels, std::int64_t n, std::int64_t d, const T* rows,
                         std::int64_t m, NearestClusterT<T>* out) {
    constexpr std::int64_t P = kPanelWidth<T>;
    for (std::int64_t r = 0; r < m; ++r) {
        const T* x = rows + r * d;
        T best_sq = 0;
        std::int64_t best = 0;
        for (std::int64_t c = 0; c < n; ++c) {
            // Start of the centre's panel plus its lane. For float (P = 64), d = 3 and c = 70 this
            // is 64 * 3 + 6 = 198, and coordinate j lies 64 * j further on.
            const T* lane = panels + (c / P) * P * d + c % P;
            T sum = 0;
            for (std::int64_t j = 0; j < d; ++j) {
                const T diff = lane[j * P] - x[j];
                sum += diff * diff;
            }
            // Strict, so a tie keeps the lower index. Centre 0 is taken unconditionally; if its
            // sum is NaN it stays, as no comparison with NaN holds.
            if (c == 0 || best_sq > sum) {
                best_sq = sum;
                best = c;
            }
        }
        out[r] = {static_cast<std::int32_t>(best), std::sqrt(best_sq)};
    }
}

}  // namespace kernels

template <class T>
NearestRowsFn<T> nearest_rows_kernel(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::scalar: return &kernels::nearest_rows_scalar<T>;
#if defined(NORVANE_HAVE_X86_KERNELS)
        // The return type selects the float or double overload.
        case SimdLevel::avx2: return &kernels::nearest_rows_avx2;
        case SimdLevel::avx512: return &kernels::nearest_rows_avx512;
#endif
        // Any level without a case above gets the baseline kernel.
        default: return &kernels::nearest_rows_baseline;
    }
}

// The template bodies are visible only here, so other sources link against these two
// instantiations.
template NearestRowsFn<float> nearest_rows_kernel<float>(SimdLevel) noexcept;
template NearestRowsFn<double> nearest_rows_kernel<double>(SimdLevel) noexcept;

template <class T>
NearestScreenedFn<T> nearest_screened_kernel(SimdLevel level) noexcept {
    switch (level) {
        // Callers must test for null and use the exact scan instead.
        case SimdLevel::scalar: return nullptr;
#if defined(NORVANE_HAVE_X86_KERNELS)
        case SimdLevel::avx2: return &kernels::nearest_rows_screened_avx2;
        case SimdLevel::avx512: return &kernels::nearest_rows_screened_avx512;
#endif
        default: return &kernels::nearest_rows_screened_baseline;
    }
}

template NearestScreenedFn<float> nearest_screened_kernel<float>(SimdLevel) noexcept;
template NearestScreenedFn<double> nearest_screened_kernel<double>(SimdLevel) noexcept;

}  // namespace norvane
