// The screen on 16-bit integer multiply-adds, for float batches on the
// avx2 level: twice the multiply-adds of float32 FMA per instruction, and
// integer sums that round nowhere. Included by nearest_avx2.cpp only
// (NORVANE_INT16_SCREEN), after vector.inl.
//
// A row x becomes s_x q_x, s_x a power of two chosen so that |q_x| <= 32767
// in every coordinate and |q_x| <= kInt16NormLimit, as the centres were (see
// Int16View). Then every partial dot product q_x . q_c is at most
// |q_x| |q_c| < 2^31 (Cauchy-Schwarz): the integer sum D is exact, and
// x_h . c_h = s_x s_c D with x_h = s_x q_x, c_h = s_c q_c. With x_l = x - x_h
// and c_l = c - c_h,
//   |x.c - x_h.c_h| <= |x_l| |c_h| + |x| |c_l|.
// The score fl(cn2(c) - 2 s_x s_c fl(D)), cn2 = |c|^2 rounded to float, is one
// fused rounding after the conversion of D, each within u S, S = (|x_h| + max
// |c|)^2 (u = 2^-24), besides cn2's own. So the true squared distance is
// |x|^2 + score(c) within E = 2 (|x_l| max |c_h| + |x| max |c_l|) + 4 u S,
// and, as for the other screens, the exact scan's pick scores within
//   W = 2 E + 2 g(d + 2) S + underflow terms
// of the row's best score. Everything is widened a little more for the
// rounding of the bound arithmetic. Rows whose values are not finite, or lie
// outside [2^-40, 2^40], or whose bounds could overflow, take the exact scan.
#pragma once

#include <immintrin.h>

#include "screen_bound.hpp"

namespace norvane {
namespace {

struct Int16Bound {
    static constexpr double u = 0x1p-24;
    double g_norm, tiny_sum, g_sum, underflow, limit, c_max, hi_max, lo_max, room;
    std::int64_t d;

    // Unused when q is null.
    template <class B>
    Int16Bound(const B& b, const Int16View* q, std::int64_t d_)
        : g_norm(2.0 * ScreenBound<float>::gamma(static_cast<double>(d_) + 2.0, u)),
          tiny_sum(2.0 * static_cast<double>(d_) * 0x1p-149),
          g_sum(b.g_sum), underflow(b.underflow), limit(ScreenBound<float>::limit),
          c_max(b.c_max), hi_max(q ? q->hi_max : 0), lo_max(q ? q->lo_max : 0),
          room(kInt16NormLimit - 0.5 * __builtin_sqrt(static_cast<double>(d_))), d(d_) {}

    // The exponent e of a row's scale 2^e: the smallest with every |x_j| <=
    // 32767 2^e and |x| / 2^e within kInt16NormLimit once rounding has moved
    // each value by half a step; from the largest value and a bound on |x|.
    int exponent(double amax, double xn) const {
        if (amax == 0) return 0;
        const double need = amax / 32767.0 > xn / room ? amax / 32767.0 : xn / room;
        int k = 0;
        const double frac = __builtin_frexp(need, &k);  // need = frac 2^k, frac in [0.5, 1)
        return frac == 0.5 ? k - 1 : k;
    }

    // Upper bounds on |v| from v^2 summed in float, in any order.
    double norm_up(float sum2) const { return __builtin_sqrt(static_cast<double>(sum2) * (1.0 + g_norm) + tiny_sum); }

    // The window from |x| and |x_l|, rounded up to float; false when the
    // bounds could overflow.
    bool window(double xn, double xl, float& out) const {
        const double xh = xn + xl;
        const double cm = c_max > hi_max ? c_max : hi_max;
        const double s = (xh + cm) * (xh + cm) * 1.01;
        const double e = 2.02 * (xl * hi_max + xn * lo_max) + 8.0 * u * s;
        const double w = (2.0 * e + 2.0 * g_sum * s + 4.0 * underflow) * 1.01 + 16.0 * u * s;
        float wf = static_cast<float>(w);
        if (static_cast<double>(wf) < w) wf = __builtin_nextafterf(wf, __builtin_inff());
        out = wf;
        return s <= limit && w <= limit;
    }
};

inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline float hmax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Sixteen values of x from j on, zeros past d.
inline void load16(const float* x, std::int64_t j, std::int64_t d, __m256& a, __m256& b) {
    if (d - j >= 16) {
        a = _mm256_loadu_ps(x + j);
        b = _mm256_loadu_ps(x + j + 8);
        return;
    }
    alignas(32) float tail[16];
    for (int k = 0; k < 16; ++k) tail[k] = j + k < d ? x[j + k] : 0.0f;
    a = _mm256_load_ps(tail);
    b = _mm256_load_ps(tail + 8);
}

// One row quantised: q (d_pad int16 values, as d_pad / 2 pair words) and
// its window; twice its scale in `two_s`. False when it takes the exact scan.
inline bool quantise_row(const Int16Bound& bound, const float* x, std::int64_t d_pad, std::uint32_t* q,
                         float& two_s, float& window) {
    const std::int64_t d = bound.d;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 amax = _mm256_setzero_ps(), s0 = amax, s1 = amax;
    for (std::int64_t j = 0; j < d; j += 16) {
        __m256 a, b;
        load16(x, j, d, a, b);
        amax = _mm256_max_ps(amax, _mm256_max_ps(_mm256_andnot_ps(sign, a), _mm256_andnot_ps(sign, b)));
        s0 = _mm256_fmadd_ps(a, a, s0);
        s1 = _mm256_fmadd_ps(b, b, s1);
    }
    const float x2 = hsum(_mm256_add_ps(s0, s1));
    // A NaN or an infinity makes the sum of squares NaN or infinite.
    if (!(x2 <= 0x1.fffffep127f)) return false;
    const double am = hmax(amax);
    if (am != 0 && !(am >= 0x1p-40 && am <= 0x1p40)) return false;
    const double xn = bound.norm_up(x2);
    const int e = bound.exponent(am, xn);
    const float s = static_cast<float>(__builtin_ldexp(1.0, e));
    const __m256 inv = _mm256_set1_ps(static_cast<float>(__builtin_ldexp(1.0, -e))), sv = _mm256_set1_ps(s);
    __m256 r0 = _mm256_setzero_ps(), r1 = r0;
    for (std::int64_t j = 0; j < d_pad; j += 16) {
        __m256 a, b;
        load16(x, j, d, a, b);
        // x / s is exact (s a power of two); rounded to nearest even, as the
        // default mode the screens run in does.
        const __m256i qa = _mm256_cvtps_epi32(_mm256_mul_ps(a, inv));
        const __m256i qb = _mm256_cvtps_epi32(_mm256_mul_ps(b, inv));
        // x - s q is exact too: a multiple of x's last place or of s, and
        // at most s / 2.
        const __m256 la = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(qa), sv, a);
        const __m256 lb = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(qb), sv, b);
        r0 = _mm256_fmadd_ps(la, la, r0);
        r1 = _mm256_fmadd_ps(lb, lb, r1);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(qa, qb), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j / 2), packed);
    }
    two_s = 2.0f * s;
    return bound.window(xn, bound.norm_up(hsum(_mm256_add_ps(r0, r1))), window);
}

// Eight rows quantised in their lanes, from their values transposed
// (coordinate j of the eight at xt + 8 j): the pair words transposed the
// same way (pair k at xq + 8 k, as 32-bit words), twice each row's scale and
// its window, and whether the row can be screened at all.
inline void quantise_lanes(const Int16Bound& bound, const float* xt, std::int64_t d_pad, float* xq,
                           float* two_s, float* window, bool* ok) {
    const std::int64_t d = bound.d;
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    // Four sums: one chain of d would bound the pass by its latency.
    __m256 amax = zero, n0 = zero, n1 = zero, n2 = zero, n3 = zero;
    std::int64_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const __m256 v0 = _mm256_loadu_ps(xt + 8 * j), v1 = _mm256_loadu_ps(xt + 8 * j + 8);
        const __m256 v2 = _mm256_loadu_ps(xt + 8 * j + 16), v3 = _mm256_loadu_ps(xt + 8 * j + 24);
        amax = _mm256_max_ps(amax, _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                                                 _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3))));
        n0 = _mm256_fmadd_ps(v0, v0, n0);
        n1 = _mm256_fmadd_ps(v1, v1, n1);
        n2 = _mm256_fmadd_ps(v2, v2, n2);
        n3 = _mm256_fmadd_ps(v3, v3, n3);
    }
    for (; j < d; ++j) {
        const __m256 v = _mm256_loadu_ps(xt + 8 * j);
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v));
        n0 = _mm256_fmadd_ps(v, v, n0);
    }
    alignas(32) float am[8], x2[8], s[8], inv[8], l2[8];
    _mm256_store_ps(am, amax);
    _mm256_store_ps(x2, _mm256_add_ps(_mm256_add_ps(n0, n1), _mm256_add_ps(n2, n3)));
    double xn[8];
    for (int b = 0; b < 8; ++b) {
        // A NaN or an infinity makes the sum of squares NaN or infinite.
        const double a = am[b];
        ok[b] = x2[b] <= 0x1.fffffep127f && (a == 0 || (a >= 0x1p-40 && a <= 0x1p40));
        xn[b] = bound.norm_up(x2[b]);
        const int e = ok[b] ? bound.exponent(a, xn[b]) : 0;
        s[b] = ok[b] ? static_cast<float>(__builtin_ldexp(1.0, e)) : 0.0f;
        inv[b] = ok[b] ? static_cast<float>(__builtin_ldexp(1.0, -e)) : 0.0f;
        two_s[b] = 2.0f * s[b];
    }
    const __m256 sv = _mm256_load_ps(s), iv = _mm256_load_ps(inv);
    // Pair k of the eight rows: the words, and the squares of what they drop.
    auto quantise = [&](std::int64_t k, __m256& ra, __m256& rb) {
        const __m256 v0 = 2 * k < d ? _mm256_loadu_ps(xt + 16 * k) : zero;
        const __m256 v1 = 2 * k + 1 < d ? _mm256_loadu_ps(xt + 16 * k + 8) : zero;
        // x / s and x - s q are exact, as in quantise_row.
        const __m256i q0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, iv));
        const __m256i q1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, iv));
        const __m256 l0 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q0), sv, v0);
        const __m256 l1 = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(q1), sv, v1);
        ra = _mm256_fmadd_ps(l0, l0, ra);
        rb = _mm256_fmadd_ps(l1, l1, rb);
        // Coordinate 2k in the low half of each word, 2k + 1 in the high.
        const __m256i word = _mm256_blend_epi16(q0, _mm256_slli_epi32(q1, 16), 0xaa);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xq + 8 * k), word);
    };
    __m256 r0 = zero, r1 = zero, r2 = zero, r3 = zero;
    const std::int64_t pairs = d_pad / 2;  // even: d_pad is a multiple of 16
    for (std::int64_t k = 0; k < pairs; k += 2) {
        quantise(k, r0, r1);
        quantise(k + 1, r2, r3);
    }
    _mm256_store_ps(l2, _mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3)));
    for (int b = 0; b < 8; ++b) {
        float w = 0;
        ok[b] = ok[b] && bound.window(xn[b], bound.norm_up(l2[b]), w);
        window[b] = w;
    }
}

// Integer dot products of B rows with S vectors of 8 centres over `pairs`
// pairs of coordinates, added to `sums` (row b, centre l at b S 8 + l). The
// centres' pair k at lanes + k 64 (a panel's layout), the rows' at
// a + k RD + b (packed as the float rows are for dot_block).
template <int S, int B, int RD>
void int16_dot_block(const std::uint32_t* __restrict lanes, std::int64_t pairs, const std::uint32_t* __restrict a,
                     std::int32_t* __restrict sums) {
    __m256i acc[B][S];
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) acc[b][s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + (b * S + s) * 8));
    for (std::int64_t k = 0; k < pairs; ++k) {
        __m256i c[S];
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) c[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + k * 64 + s * 8));
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
            const __m256i x = _mm256_set1_epi32(static_cast<int>(a[k * RD + b]));
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) acc[b][s] = _mm256_add_epi32(acc[b][s], _mm256_madd_epi16(x, c[s]));
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
        for (int s = 0; s < S; ++s) _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + (b * S + s) * 8), acc[b][s]);
}

template <int RD>
struct Int16DotTable {
    using Fn = void (*)(const std::uint32_t* __restrict, std::int64_t, const std::uint32_t* __restrict,
                        std::int32_t* __restrict);
    Fn fns[2 * RD];
    template <std::size_t... I>
    static constexpr Int16DotTable make(std::index_sequence<I...>) {
        return Int16DotTable{{&int16_dot_block<static_cast<int>(I % 2) + 1, static_cast<int>(I / 2) + 1, RD>...}};
    }
    Fn pick(int vectors, int rows) const { return fns[(rows - 1) * 2 + (vectors - 1)]; }
};

// The scores of one row against a tile of `tile` centres from c0: the tile's
// integer dots, the centres' scales and cn2 (+inf past the live ones).
inline void int16_scores(const std::int32_t* dots, float two_s, const float* scale, const float* cn2,
                         std::int64_t tile, float* score) {
    const __m256 ts = _mm256_set1_ps(-two_s);
    for (std::int64_t l = 0; l < tile; l += 8) {
        const __m256 t = _mm256_mul_ps(ts, _mm256_loadu_ps(scale + l));  // exact: powers of two
        const __m256 dv = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + l)));
        _mm256_storeu_ps(score + l, _mm256_fmadd_ps(t, dv, _mm256_loadu_ps(cn2 + l)));
    }
}

// Integer dot products of two vectors of 8 rows each with CC centres, over
// `pairs` pairs: rows transposed pair by pair (pair k of the 8 rows of a
// half side by side at x + 8 k), the centres' pairs row-major from pc.
// out[2g + h] holds centre g's with the rows of half h.
template <int CC>
void int16_lane_dots(const std::uint32_t* __restrict pc, std::int64_t pairs, const float* __restrict x0,
                     const float* __restrict x1, __m256i* __restrict out) {
    __m256i acc[CC][2];
#pragma GCC unroll 16
    for (int g = 0; g < CC; ++g) acc[g][0] = acc[g][1] = _mm256_setzero_si256();
    for (std::int64_t k = 0; k < pairs; ++k) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0 + k * 8));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1 + k * 8));
#pragma GCC unroll 16
        for (int g = 0; g < CC; ++g) {
            const __m256i c = _mm256_set1_epi32(static_cast<int>(pc[g * pairs + k]));
            acc[g][0] = _mm256_add_epi32(acc[g][0], _mm256_madd_epi16(a, c));
            acc[g][1] = _mm256_add_epi32(acc[g][1], _mm256_madd_epi16(b, c));
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < CC; ++g) {
        out[2 * g] = acc[g][0];
        out[2 * g + 1] = acc[g][1];
    }
}

template <int C>
struct Int16LaneTable {
    using Fn = void (*)(const std::uint32_t* __restrict, std::int64_t, const float* __restrict,
                        const float* __restrict, __m256i* __restrict);
    Fn fns[C];
    template <std::size_t... G>
    static constexpr Int16LaneTable make(std::index_sequence<G...>) {
        return Int16LaneTable{{&int16_lane_dots<static_cast<int>(G) + 1>...}};
    }
};

}  // namespace
}  // namespace norvane
