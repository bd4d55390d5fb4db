#include "NearestKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace norvane {

namespace kernels {

#define NORVANE_DECLARE_KERNELS(level)                                                      \
    void nearest_rows_##level(const float*, std::int64_t, std::int64_t, const float*,       \
                              std::int64_t, NearestClusterT<float>*);                       \
    void nearest_rows_##level(const double*, std::int64_t, std::int64_t, const double*,     \
                              std::int64_t, NearestClusterT<double>*);                      \
    void nearest_rows_screened_##level(const ScreenInputs<float>&, const float*, std::int64_t, \
                                       NearestClusterT<float>*, ScreenStats*);               \
    void nearest_rows_screened_##level(const ScreenInputs<double>&, const double*,           \
                                       std::int64_t, NearestClusterT<double>*, ScreenStats*); \
    void nearest_rows_few_##level(const ScreenInputs<float>&, const float*, std::int64_t,    \
                                  NearestClusterT<float>*, ScreenStats*);                    \
    void nearest_rows_few_##level(const ScreenInputs<double>&, const double*, std::int64_t,  \
                                  NearestClusterT<double>*, ScreenStats*);
NORVANE_DECLARE_KERNELS(baseline)
#if defined(NORVANE_HAVE_X86_KERNELS)
NORVANE_DECLARE_KERNELS(avx2)
NORVANE_DECLARE_KERNELS(avx512)
void nearest_rows_screened_amx(const ScreenInputs<float>&, const float*, std::int64_t,
                               NearestClusterT<float>*, ScreenStats*);
void nearest_rows_screened_avx512bf16(const ScreenInputs<float>&, const float*, std::int64_t,
                                      NearestClusterT<float>*, ScreenStats*);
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
            const T* lane = panels + (c / P) * P * d + c % P;
            T sum = 0;
            for (std::int64_t j = 0; j < d; ++j) {
                const T diff = lane[j * P] - x[j];
                sum += diff * diff;
            }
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
        case SimdLevel::avx2: return &kernels::nearest_rows_avx2;
        case SimdLevel::avx512:
        case SimdLevel::avx512bf16:
        case SimdLevel::amx: return &kernels::nearest_rows_avx512;
#endif
        default: return &kernels::nearest_rows_baseline;
    }
}

template NearestRowsFn<float> nearest_rows_kernel<float>(SimdLevel) noexcept;
template NearestRowsFn<double> nearest_rows_kernel<double>(SimdLevel) noexcept;

template <class T>
NearestScreenedFn<T> nearest_screened_kernel(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::scalar: return nullptr;
#if defined(NORVANE_HAVE_X86_KERNELS)
        case SimdLevel::avx2: return &kernels::nearest_rows_screened_avx2;
        case SimdLevel::avx512: return &kernels::nearest_rows_screened_avx512;
        case SimdLevel::avx512bf16:
            if constexpr (std::is_same_v<T, float>) return &kernels::nearest_rows_screened_avx512bf16;
            return &kernels::nearest_rows_screened_avx512;
        case SimdLevel::amx:
            if constexpr (std::is_same_v<T, float>) return &kernels::nearest_rows_screened_amx;
            return &kernels::nearest_rows_screened_avx512;
#endif
        default: return &kernels::nearest_rows_screened_baseline;
    }
}

template NearestScreenedFn<float> nearest_screened_kernel<float>(SimdLevel) noexcept;
template NearestScreenedFn<double> nearest_screened_kernel<double>(SimdLevel) noexcept;

template <class T>
NearestScreenedFn<T> nearest_few_kernel(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::scalar: return nullptr;
#if defined(NORVANE_HAVE_X86_KERNELS)
        case SimdLevel::avx2: return &kernels::nearest_rows_few_avx2;
        case SimdLevel::avx512:
        case SimdLevel::avx512bf16:
        case SimdLevel::amx: return &kernels::nearest_rows_few_avx512;
#endif
        default: return &kernels::nearest_rows_few_baseline;
    }
}

template NearestScreenedFn<float> nearest_few_kernel<float>(SimdLevel) noexcept;
template NearestScreenedFn<double> nearest_few_kernel<double>(SimdLevel) noexcept;

bool screens_in_bfloat16(SimdLevel level) noexcept {
    return level == SimdLevel::amx || level == SimdLevel::avx512bf16;
}

BfloatCentres make_bfloat_centres(const float* rows, std::int64_t n, std::int64_t d,
                                  const double* norm2) {
    BfloatCentres b;
    BfloatView& v = b.view;
    v.n_pad = (n + 31) / 32 * 32;
    v.d_pad = (d + 31) / 32 * 32;
    b.packed.assign(static_cast<std::size_t>(v.n_pad * v.d_pad), 0);
    b.norm2.assign(static_cast<std::size_t>(v.n_pad), std::numeric_limits<float>::infinity());
    b.centres.assign(rows, rows + n * d);
    const std::int64_t k_blocks = v.d_pad / 32;
    for (std::int64_t c = 0; c < n; ++c) {
        const float* x = rows + c * d;
        std::uint16_t* block = b.packed.data() + (c / 16) * k_blocks * 512 + (c % 16) * 2;
        double hi2 = 0, lo2 = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            const std::uint16_t h = to_bfloat16(x[j]);
            block[(j / 32) * 512 + (j % 32) / 2 * 32 + j % 2] = h;
            const double hv = from_bfloat16(h);
            const double lv = static_cast<double>(x[j]) - hv;  // exact
            hi2 += hv * hv;
            lo2 += lv * lv;
        }
        b.norm2[static_cast<std::size_t>(c)] = static_cast<float>(norm2[c]);
        v.norm_max = std::max(v.norm_max, std::sqrt(norm2[c]));
        v.hi_max = std::max(v.hi_max, std::sqrt(hi2));
        v.lo_max = std::max(v.lo_max, std::sqrt(lo2));
    }
    v.packed = b.packed.data();
    v.norm2 = b.norm2.data();
    v.centres = b.centres.data();
    return b;
}

}  // namespace norvane
