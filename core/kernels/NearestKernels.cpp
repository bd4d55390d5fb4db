/*
 * Turns a SIMD level into function pointers for the exact, screened and few-centre searches, and
 * prepares the rounded copies of the centres that some screens read. The selectors look only at
 * the level and never at the CPU, so the caller must pass one the machine can run. The scalar loop
 * here defines the answers and has no screened form. The two builders round every centre to a
 * coarser format and record the largest rounded norm and the largest rounding residue, from which
 * a screen can bound its error. Each returns an owner whose view points into its own vectors, so
 * the owner must outlive any use of the view.
 */
#include "NearestKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace norvane {

namespace kernels {

// Each name is overloaded on float and double, so the selectors below can write one name and let
// their return type pick the overload. The amx and avx512bf16 screens are declared by hand because
// they take float only.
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
            // Start of centre c's lane: skip whole panels, then step to its column. For float (P =
            // 64) with d = 3, centre 70 is lane 6 of panel 1, so it starts at 192 + 6 = 198 and
            // coordinate j is at 198 + 64 j.
            const T* lane = panels + (c / P) * P * d + c % P;
            T sum = 0;
            for (std::int64_t j = 0; j < d; ++j) {
                const T diff = lane[j * P] - x[j];
                sum += diff * diff;
            }
            // The strict comparison keeps the lower index on a tie and rejects a NaN sum. Centre 0
            // is taken unconditionally, so if its sum is NaN no later centre can replace it and
            // the row reports index 0 with a NaN distance.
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
        // The bfloat16 levels differ from avx512 only in their float screen, so they share its
        // exact scan.
        case SimdLevel::avx512:
        case SimdLevel::avx512bf16:
        case SimdLevel::amx: return &kernels::nearest_rows_avx512;
#endif
        // Also reached by the x86 levels when the build has no x86 kernels.
        default: return &kernels::nearest_rows_baseline;
    }
}

template NearestRowsFn<float> nearest_rows_kernel<float>(SimdLevel) noexcept;
template NearestRowsFn<double> nearest_rows_kernel<double>(SimdLevel) noexcept;

template <class T>
NearestScreenedFn<T> nearest_screened_kernel(SimdLevel level) noexcept {
    switch (level) {
        // Null tells the caller there is no screen and the exact scan must be used.
        case SimdLevel::scalar: return nullptr;
#if defined(NORVANE_HAVE_X86_KERNELS)
        case SimdLevel::avx2: return &kernels::nearest_rows_screened_avx2;
        case SimdLevel::avx512: return &kernels::nearest_rows_screened_avx512;
        case SimdLevel::avx512bf16:
            // Must stay if constexpr: this kernel has no double overload, so a plain if would not
            // compile for double, which takes the avx512 screen instead.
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

// Must agree with the levels that nearest_screened_kernel sends to a bfloat16 kernel for float.
bool screens_in_bfloat16(SimdLevel level) noexcept {
    return level == SimdLevel::amx || level == SimdLevel::avx512bf16;
}

bool screens_in_int16(SimdLevel level) noexcept { return level == SimdLevel::avx2; }

namespace {

// The smallest power of two 2^e with |v| <= 32767 2^e for every value and
// |v| / 2^e + sqrt(d) / 2 <= kInt16NormLimit (rounding moves each value by at
// most half a step), from the largest value and the norm. False outside the
// range the screen accepts.
bool int16_exponent(double amax, double norm, std::int64_t d, int& e) {
    // Handled before the range test, which would reject zero. Any scale represents a zero centre
    // exactly.
    if (amax == 0) {
        e = 0;
        return true;
    }
    // Written as a negation so that a NaN fails too.
    if (!(amax >= 0x1p-40 && amax <= 0x1p40)) return false;
    // The smallest step meeting both limits: the first term bounds the largest value, the second
    // the norm after rounding.
    const double need = std::max(amax / 32767.0, norm / (kInt16NormLimit - 0.5 * std::sqrt(double(d))));
    int k = 0;
    const double frac = std::frexp(need, &k);  // need = frac 2^k, frac in [0.5, 1)
    // Rounds need up to a power of two, keeping it when it already is one. With amax = norm = 1
    // and d = 4, need is 1/32767, just above 2^-15, so frexp gives k = -14 and e = -14: the value
    // 1 becomes 16384, where 2^-15 would have made it 32768.
    e = frac == 0.5 ? k - 1 : k;
    return true;
}

}  // namespace

Int16Centres make_int16_centres(const float* rows, std::int64_t n, std::int64_t d, const double* norm2) {
    constexpr std::int64_t P = kPanelWidth<float>;
    Int16Centres q;
    const std::int64_t d_pad = (d + 15) / 16 * 16, pairs = d_pad / 2, n_pad = panel_count<float>(n) * P;
    q.lanes.assign(static_cast<std::size_t>(n_pad * pairs), 0);
    q.pairs.assign(static_cast<std::size_t>(n * pairs), 0);
    q.scale.assign(static_cast<std::size_t>(n_pad), 1.0f);
    // Reused for every centre, but only the first d entries are ever written, so the padding
    // coordinates stay zero.
    std::vector<std::int32_t> v(static_cast<std::size_t>(d_pad), 0);
    double hi_max = 0, lo_max = 0;
    for (std::int64_t c = 0; c < n; ++c) {
        const float* x = rows + c * d;
        double amax = 0;
        for (std::int64_t j = 0; j < d; ++j) amax = std::max(amax, std::fabs(static_cast<double>(x[j])));
        int e = 0;
        // One centre out of range makes the whole set unusable, since the returned view keeps n =
        // 0. The norm is nudged up to cover the error of its double sum.
        if (!int16_exponent(amax, std::sqrt(norm2[c]) * (1 + 0x1p-40), d, e)) return Int16Centres();
        // Rounded half away from zero, in any rounding mode; the scale is a
        // power of two, so x / 2^e and 2^e q are exact.
        for (;; ++e) {
            std::int64_t q2 = 0;
            for (std::int64_t j = 0; j < d; ++j) {
                v[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(std::round(std::ldexp(static_cast<double>(x[j]), -e)));
                q2 += static_cast<std::int64_t>(v[static_cast<std::size_t>(j)]) * v[static_cast<std::size_t>(j)];
            }
            // The exponent came from rounded arithmetic, so the limit is checked again on the
            // exact integer norm, and a failure retries with a step twice as large.
            if (static_cast<double>(q2) <= kInt16NormLimit * kInt16NormLimit) break;
        }
        double hi2 = 0, lo2 = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            const double h = std::ldexp(static_cast<double>(v[static_cast<std::size_t>(j)]), e);
            const double l = static_cast<double>(x[j]) - h;  // exact: both are multiples of x's last place or of 2^e
            hi2 += h * h;
            lo2 += l * l;
        }
        // The two maxima may come from different centres; each still bounds every centre.
        hi_max = std::max(hi_max, std::sqrt(hi2));
        lo_max = std::max(lo_max, std::sqrt(lo2));
        q.scale[static_cast<std::size_t>(c)] = static_cast<float>(std::ldexp(1.0, e));
        for (std::int64_t k = 0; k < pairs; ++k) {
            // The cast to 16 bits first stops a negative even coordinate from sign-extending over
            // its partner: the pair (-1, 2) gives 0x0002ffff.
            const std::uint32_t word = static_cast<std::uint16_t>(v[static_cast<std::size_t>(2 * k)]) |
                                       static_cast<std::uint32_t>(static_cast<std::uint16_t>(v[static_cast<std::size_t>(2 * k + 1)])) << 16;
            q.pairs[static_cast<std::size_t>(c * pairs + k)] = word;
            // The same word in panel order. With 16 pairs per centre, pair 3 of centre 70 goes to
            // (1 * 16 + 3) * 64 + 6 = 1222.
            q.lanes[static_cast<std::size_t>(((c / P) * pairs + k) * P + c % P)] = word;
        }
    }
    Int16View& view = q.view;
    view.n = n;
    view.d_pad = d_pad;
    view.hi_max = hi_max * (1 + 0x1p-40);  // the double sums' own error, with room
    view.lo_max = lo_max * (1 + 0x1p-40);
    view.lanes = q.lanes.data();
    view.pairs = q.pairs.data();
    view.scale = q.scale.data();
    return q;
}

BfloatCentres make_bfloat_centres(const float* rows, std::int64_t n, std::int64_t d,
                                  const double* norm2) {
    BfloatCentres b;
    BfloatView& v = b.view;
    v.n_pad = (n + 31) / 32 * 32;
    v.d_pad = (d + 31) / 32 * 32;
    b.packed.assign(static_cast<std::size_t>(v.n_pad * v.d_pad), 0);
    b.norm2.assign(static_cast<std::size_t>(v.n_pad), std::numeric_limits<float>::infinity());
    // A copy, so the view does not depend on the caller keeping rows alive.
    b.centres.assign(rows, rows + n * d);
    const std::int64_t k_blocks = v.d_pad / 32;
    for (std::int64_t c = 0; c < n; ++c) {
        const float* x = rows + c * d;
        // A run of 32 coordinates for 16 centres takes 512 values, and each centre owns two
        // neighbouring slots in every group of 32. With d = 40 there are two runs, so centre 18
        // starts at 1 * 2 * 512 + 2 * 2 = 1028, and its coordinate 37 lies 512 + 2 * 32 + 1 = 577
        // further on.
        std::uint16_t* block = b.packed.data() + (c / 16) * k_blocks * 512 + (c % 16) * 2;
        double hi2 = 0, lo2 = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            const std::uint16_t h = to_bfloat16(x[j]);
            block[(j / 32) * 512 + (j % 32) / 2 * 32 + j % 2] = h;
            const double hv = from_bfloat16(h);
            // A coordinate that to_bfloat16 flushed to zero lands here whole, so lo_max accounts
            // for it.
            const double lv = static_cast<double>(x[j]) - hv;  // exact
            hi2 += hv * hv;
            lo2 += lv * lv;
        }
        b.norm2[static_cast<std::size_t>(c)] = static_cast<float>(norm2[c]);
        // These maxima are kept as computed, without the small margin that make_int16_centres adds
        // to its own.
        v.norm_max = std::max(v.norm_max, std::sqrt(norm2[c]));
        v.hi_max = std::max(v.hi_max, std::sqrt(hi2));
        v.lo_max = std::max(v.lo_max, std::sqrt(lo2));
    }
    // Taken once the vectors have their final size, as a later reallocation would leave the view
    // dangling.
    v.packed = b.packed.data();
    v.norm2 = b.norm2.data();
    v.centres = b.centres.data();
    return b;
}

}  // namespace norvane
