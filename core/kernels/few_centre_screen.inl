// Few centres: lanes that follow rows, so that no lane idles however few
// centres there are.
#pragma once

#include "exact_scan.inl"
#include "screen_bound.hpp"
#if NORVANE_INT16_SCREEN
#include "int16_screen.inl"
#endif

namespace norvane {
namespace {

// Few centres: the same screen and answers as nearest_rows_screened, with
// lanes that follow rows, W rows to a vector, so that no lane idles however
// few centres there are. Each block of rows is transposed once (coordinate j
// of its rows side by side); the screen streams it against the centres, and
// the exact in-order sum of each row's candidate runs in the row's own lane,
// over the candidates' coordinates transposed the same way (or permuted out
// of one register when every centre fits in one or two). Rows that keep more
// than one candidate sum them one by one.
template <class T>
struct RowLanes {
    using K = Kernel<T>;
    using V = typename K::V;
    using VMem = typename K::VMem;
    static constexpr int W = K::W;
    static constexpr std::int64_t P = K::P;
    using I = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
    typedef I IV __attribute__((vector_size(K::kBytes)));
    static constexpr int C = NORVANE_LANE_CENTRES;  // accumulators of one screening pass

    static V load(const T* p) { return *reinterpret_cast<const VMem*>(p); }
    static void store(T* p, V v) { *reinterpret_cast<VMem*>(p) = v; }
    static IV splat_i(I v) { return IV{} + v; }

    // One stage of a W x W transpose: swaps the off-diagonal H x H blocks of
    // the 2H x 2H block that rows a and b (H apart) belong to.
    template <int H, std::size_t... L>
    static void swap_blocks(V& a, V& b, std::index_sequence<L...>) {
        const V lo = __builtin_shufflevector(a, b, (L & H ? W + L - H : L)...);
        const V hi = __builtin_shufflevector(a, b, (L & H ? W + L : L + H)...);
        a = lo;
        b = hi;
    }
    template <int H>
    static void transpose_stage(V* r) {
        if constexpr (H >= 1) {
#pragma GCC unroll 16
            for (int i = 0; i < W; ++i) {
                if ((i & H) == 0) swap_blocks<H>(r[i], r[i + H], std::make_index_sequence<W>{});
            }
            transpose_stage<H / 2>(r);
        }
    }

    // W rows of d values into xt: coordinate j of row b at xt[j W + b]. With
    // `ahead`, each step also asks for the same place `ahead` values further
    // on: W short streams at once are too short for the hardware prefetcher.
    static void transpose(const T* const* src, std::int64_t d, T* __restrict xt, std::int64_t ahead) {
        const std::int64_t dw = d / W * W;
        for (std::int64_t j0 = 0; j0 < dw; j0 += W) {
            V r[W];
            if (ahead) {
#pragma GCC unroll 16
                for (int b = 0; b < W; ++b) __builtin_prefetch(src[b] + ahead + j0);
            }
#pragma GCC unroll 16
            for (int b = 0; b < W; ++b) r[b] = load(src[b] + j0);
            transpose_stage<W / 2>(r);
#pragma GCC unroll 16
            for (int j = 0; j < W; ++j) store(xt + (j0 + j) * W, r[j]);
        }
        for (std::int64_t j = dw; j < d; ++j) {
            for (int b = 0; b < W; ++b) xt[j * W + b] = src[b][j];
        }
    }

    // Dot products of the block's two vectors of rows with CC centres whose
    // lanes start at pc (any order will do: they only screen). out[2g + h]
    // holds centre g's with the rows of half h.
    template <int CC>
    static void dots(const T* __restrict pc, std::int64_t d, const T* __restrict xt0, const T* __restrict xt1,
                     V* __restrict out) {
        V acc[CC][2];
#pragma GCC unroll 16
        for (int g = 0; g < CC; ++g) acc[g][0] = acc[g][1] = V{};
        for (std::int64_t j = 0; j < d; ++j) {
            const V x0 = load(xt0 + j * W), x1 = load(xt1 + j * W);
            const T* cj = pc + j * P;
#pragma GCC unroll 16
            for (int g = 0; g < CC; ++g) {
                const V c = K::splat(cj[g]);
                acc[g][0] = K::fmadd(x0, c, acc[g][0]);
                acc[g][1] = K::fmadd(x1, c, acc[g][1]);
            }
        }
#pragma GCC unroll 16
        for (int g = 0; g < CC; ++g) {
            out[2 * g] = acc[g][0];
            out[2 * g + 1] = acc[g][1];
        }
    }

    // The rows' squared norms, in any order: four partial sums a vector.
    static void norms(std::int64_t d, const T* __restrict xt0, const T* __restrict xt1, V* __restrict out) {
        V a[2][4] = {};
        std::int64_t j = 0;
        for (; j + 4 <= d; j += 4) {
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                const V x0 = load(xt0 + (j + k) * W), x1 = load(xt1 + (j + k) * W);
                a[0][k] = K::fmadd(x0, x0, a[0][k]);
                a[1][k] = K::fmadd(x1, x1, a[1][k]);
            }
        }
        for (; j < d; ++j) {
            const V x0 = load(xt0 + j * W), x1 = load(xt1 + j * W);
            a[0][0] = K::fmadd(x0, x0, a[0][0]);
            a[1][0] = K::fmadd(x1, x1, a[1][0]);
        }
        for (int h = 0; h < 2; ++h) out[h] = (a[h][0] + a[h][1]) + (a[h][2] + a[h][3]);
    }

    using DotsFn = void (*)(const T* __restrict, std::int64_t, const T* __restrict, const T* __restrict,
                           V* __restrict);
    struct DotsTable {
        DotsFn fns[C];
    };
    template <std::size_t... G>
    static constexpr DotsTable make_dots(std::index_sequence<G...>) {
        return DotsTable{{&dots<static_cast<int>(G) + 1>...}};
    }
    static constexpr DotsTable kDots = make_dots(std::make_index_sequence<C>{});

    // Whether `permute` can pick any of n centres out of a panel's row.
    static constexpr bool permutes(std::int64_t n) {
#if defined(__AVX512F__)
        if constexpr (K::kBytes == 64) return n <= 2 * W;
#endif
#if defined(__AVX2__)
        if constexpr (K::kBytes == 32 && sizeof(T) == 4) return n <= W;
#endif
        (void)n;
        return false;
    }

    // GCC 12 takes the intrinsics' undefined pass-through operand for an
    // uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // Coordinate j of each lane's centre, from the panel's row j (pj).
    static V permute(const T* pj, IV idx) {
#if defined(__AVX512F__)
        if constexpr (K::kBytes == 64 && sizeof(T) == 4) {
            return (V)_mm512_permutex2var_ps((__m512)load(pj), (__m512i)idx, (__m512)load(pj + W));
        } else if constexpr (K::kBytes == 64) {
            return (V)_mm512_permutex2var_pd((__m512d)load(pj), (__m512i)idx, (__m512d)load(pj + W));
        }
#endif
#if defined(__AVX2__)
        if constexpr (K::kBytes == 32 && sizeof(T) == 4) {
            return (V)_mm256_permutevar8x32_ps((__m256)load(pj), (__m256i)idx);
        }
#endif
        V v;
#pragma GCC unroll 16
        for (int l = 0; l < W; ++l) v[l] = pj[idx[l]];
        return v;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

    // The exact scan's sums for two vectors of rows at once (two add chains
    // in flight), in index order: c(h, j) gives coordinate j of the centres
    // of half h, lane by lane.
    template <class Centres>
    static void exact(std::int64_t d, const T* __restrict xt0, const T* __restrict xt1, Centres c, V* sums) {
        V a0 = V{}, a1 = V{};
        for (std::int64_t j = 0; j < d; ++j) {
            const V d0 = c(0, j) - load(xt0 + j * W);
            const V d1 = c(1, j) - load(xt1 + j * W);
            a0 += d0 * d0;
            a1 += d1 * d1;
        }
        sums[0] = a0;
        sums[1] = a1;
    }
};

// One call of the few-centre kernel, in blocks of two vectors of rows: its
// scratch memory, and the steps a block goes through.
template <class T>
struct FewScreen {
    using L = RowLanes<T>;
    using V = typename L::V;
    using IV = typename L::IV;
    using I = typename L::I;
    static constexpr int W = L::W;
    static constexpr std::int64_t P = L::P;
    static constexpr std::int64_t B = 2 * W;  // rows of a block

    // What a block keeps per vector of rows.
    struct Half {
        V low, xn2, t, sum;
        IV count, first;
        bool exact_scan[W];
#if NORVANE_INT16_SCREEN
        V two_s, window;  // the integer screen's: twice each row's scale, its window
        bool quantised[W];
#endif
    };

    const ScreenInputs<T>& in;
    const T* panels;
    std::int64_t n, d;
    ScreenBound<T> bound;
    bool permute;
    HeapArray<T> xt, ct, pad, scores, cn2;
    // |x|^2 summed in T, in any order, is within a factor 1 + g(d) of the
    // truth, plus d half-steps of the smallest subnormal.
    double norm_up, norm_tiny;
    Half half[2];
    std::int64_t candidates = 0, exact_rows = 0;
#if NORVANE_INT16_SCREEN
    // The 16-bit integer screen (float only), when the centres have their
    // quantised form and are enough to pay for quantising each row: the
    // block's rows quantised, transposed pair by pair (xq, pair words).
    static constexpr Int16LaneTable<L::C> kInt16Lanes =
        Int16LaneTable<L::C>::make(std::make_index_sequence<L::C>{});
    const Int16View* q;
    Int16Bound qbound;
    HeapArray<T> xq;
#endif

    FewScreen(const ScreenInputs<T>& inputs, std::int64_t m)
        : in(inputs), panels(in.panels), n(in.n), d(in.d), bound(in), permute(L::permutes(n)),
          xt(2 * d * W), ct(permute ? 1 : 2 * d * W), pad(m % B ? B * d : 0), scores(2 * n * W), cn2(n),
          norm_up(1.0 + 2.0 * ScreenBound<T>::gamma(static_cast<double>(d) + 2.0, ScreenBound<T>::u)),
          norm_tiny(2.0 * static_cast<double>(d) * ScreenBound<T>::tiny)
#if NORVANE_INT16_SCREEN
          , q(int16_view(in)), qbound(bound, q, d), xq(q ? q->d_pad * W : 0)
#endif
    {
        for (std::int64_t c = 0; c < n; ++c) cn2.p[c] = static_cast<T>(in.norm2[c]);
    }

    // The quantised centres when this screen runs on them, else null.
    static const Int16View* int16_view(const ScreenInputs<T>& in) {
#if NORVANE_INT16_SCREEN
        if constexpr (std::is_same_v<T, float>) return in.n >= kInt16MinFewCentres ? in.int16 : nullptr;
#endif
        (void)in;
        return nullptr;
    }

#if NORVANE_INT16_SCREEN
    // The block's rows quantised in their lanes, from xt: pair by pair into
    // xq, with each row's scale and window.
    void quantise_rows() {
        const std::int64_t pairs = q->d_pad / 2;
        for (int h = 0; h < 2; ++h) {
            alignas(32) float two_s[W], window[W];
            quantise_lanes(qbound, xt_of(h), q->d_pad, xq.p + h * pairs * W, two_s, window, half[h].quantised);
            half[h].two_s = L::load(two_s);
            half[h].window = L::load(window);
        }
    }

    // The same scores as screen(), from the integer dots.
    void screen_int16() {
        half[0].low = half[1].low = Kernel<T>::splat(std::numeric_limits<T>::infinity());
        const std::int64_t pairs = q->d_pad / 2;
        for (std::int64_t g0 = 0; g0 < n; g0 += L::C) {
            const int cc = static_cast<int>(n - g0 < L::C ? n - g0 : L::C);
            __m256i dot[2 * L::C];
            kInt16Lanes.fns[cc - 1](q->pairs + g0 * pairs, pairs, xq.p, xq.p + pairs * W, dot);
            for (int g = 0; g < cc; ++g) {
                const std::int64_t c = g0 + g;
                for (int h = 0; h < 2; ++h) {
                    const __m256 t = _mm256_mul_ps(_mm256_set1_ps(-q->scale[c]), (__m256)half[h].two_s);
                    const V sc = (V)_mm256_fmadd_ps(t, _mm256_cvtepi32_ps(dot[2 * g + h]), _mm256_set1_ps(cn2.p[c]));
                    L::store(scores.p + (h * n + c) * W, sc);
                    half[h].low = sc < half[h].low ? sc : half[h].low;
                }
            }
        }
    }
#endif

    const T* xt_of(int h) const { return xt.p + h * d * W; }
    const T* scores_of(int h) const { return scores.p + h * n * W; }

    // The block's rows (x, zero rows past `rows_here`) into xt.
    void transpose_rows(const T* x, bool last) {
        for (int h = 0; h < 2; ++h) {
            const T* src[W];
            for (int b = 0; b < W; ++b) src[b] = x + (h * W + b) * d;
            L::transpose(src, d, xt.p + h * d * W, last ? 0 : B * d);
        }
    }

    // Scores cn2 - 2 x.c for every centre, their minimum, the rows' norms.
    void screen() {
        half[0].low = half[1].low = Kernel<T>::splat(std::numeric_limits<T>::infinity());
        for (std::int64_t p0 = 0; p0 < n; p0 += P) {
            const T* panel = panels + p0 * d;
            const std::int64_t live = n - p0 < P ? n - p0 : P;
            for (std::int64_t g0 = 0; g0 < live; g0 += L::C) {
                const int cc = static_cast<int>(live - g0 < L::C ? live - g0 : L::C);
                V dot[2 * L::C];
                L::kDots.fns[cc - 1](panel + g0, d, xt_of(0), xt_of(1), dot);
                for (int g = 0; g < cc; ++g) {
                    const std::int64_t c = p0 + g0 + g;
                    for (int h = 0; h < 2; ++h) {
                        const V sc = Kernel<T>::splat(cn2.p[c]) - Kernel<T>::splat(T(2)) * dot[2 * g + h];
                        L::store(scores.p + (h * n + c) * W, sc);
                        half[h].low = sc < half[h].low ? sc : half[h].low;
                    }
                }
            }
        }
        V xn2[2];
        L::norms(d, xt_of(0), xt_of(1), xn2);
        half[0].xn2 = xn2[0];
        half[1].xn2 = xn2[1];
    }

    // Each row's window, and its candidates: how many, the first in index order.
    void keep(int rows_here) {
        for (int h = 0; h < 2; ++h) {
            Half& hf = half[h];
            V window = V{};
            for (int b = 0; b < W; ++b) {
#if NORVANE_INT16_SCREEN
                if (q) {
                    hf.exact_scan[b] = h * W + b >= rows_here || !hf.quantised[b];
                    window[b] = hf.window[b];
                    continue;
                }
#endif
                const double up = static_cast<double>(hf.xn2[b]) * norm_up + norm_tiny;
                T w = 0;
                hf.exact_scan[b] = h * W + b >= rows_here || !bound.window_from_norm2(up, w);
                window[b] = w;
            }
            const T* sh = scores_of(h);
            hf.t = hf.low + window;
            hf.count = IV{};
            hf.first = IV{};
            for (std::int64_t c = 0; c < n; ++c) {
                const IV kept = L::load(sh + c * W) <= hf.t;
                hf.first = (kept & (hf.count == 0)) ? L::splat_i(static_cast<I>(c)) : hf.first;
                hf.count -= kept;
            }
        }
    }

    // The exact sum of each row's first candidate, in the row's lane.
    void exact() {
        V sums[2];
        if (permute) {
            const IV f0 = half[0].first, f1 = half[1].first;
            L::exact(d, xt_of(0), xt_of(1),
                     [&](int h, std::int64_t j) { return L::permute(panels + j * P, h ? f1 : f0); }, sums);
        } else {
            for (int h = 0; h < 2; ++h) {
                const T* src[W];
                for (int b = 0; b < W; ++b) src[b] = in.rows + half[h].first[b] * d;
                L::transpose(src, d, ct.p + h * d * W, 0);
            }
            const T* c0 = ct.p;
            const T* c1 = ct.p + d * W;
            L::exact(d, xt_of(0), xt_of(1),
                     [&](int h, std::int64_t j) { return L::load((h ? c1 : c0) + j * W); }, sums);
        }
        half[0].sum = sums[0];
        half[1].sum = sums[1];
    }

    // Row i of the block (its values at `row`): one candidate gives the
    // answer; several are compared in index order exactly as the scan
    // compares them; the rest take the scan.
    NearestClusterT<T> answer(int i, const T* row) {
        const Half& hf = half[i / W];
        const int b = i % W;
        const I count = hf.count[b];
        if (hf.exact_scan[b] || count < 1) {
            NearestClusterT<T> o;
            nearest_rows(panels, n, d, row, 1, &o);
            ++exact_rows;
            return o;
        }
        candidates += count;
        if (count == 1) return {static_cast<std::int32_t>(hf.first[b]), root(hf.sum[b])};
        const T* sh = scores_of(i / W);
        T best_sq = 0;
        std::int64_t best = -1;
        for (std::int64_t c = hf.first[b]; c < n; ++c) {
            if (!(sh[c * W + b] <= hf.t[b])) continue;
            const T* lane = panels + (c / P) * P * d + c % P;
            T sum = 0;
            for (std::int64_t j = 0; j < d; ++j) {
                const T diff = lane[j * P] - row[j];
                sum += diff * diff;
            }
            if (best < 0 || best_sq > sum) {
                best_sq = sum;
                best = c;
            }
        }
        return {static_cast<std::int32_t>(best), root(best_sq)};
    }
};

template <class T>
void nearest_rows_few(const ScreenInputs<T>& in, const T* rows, std::int64_t m, NearestClusterT<T>* out,
                      ScreenStats* stats) {
    using F = FewScreen<T>;
    const std::int64_t d = in.d;
    F f(in, m);
    for (std::int64_t r0 = 0; r0 < m; r0 += F::B) {
        const int rows_here = static_cast<int>(m - r0 < F::B ? m - r0 : F::B);
        const T* x = rows + r0 * d;
        const bool last = rows_here < F::B;
        if (last) {  // padded with zero rows
            for (std::int64_t k = 0; k < F::B * d; ++k) f.pad.p[k] = k < rows_here * d ? x[k] : T(0);
            x = f.pad.p;
        }
        f.transpose_rows(x, last);
#if NORVANE_INT16_SCREEN
        if constexpr (std::is_same_v<T, float>) {
            if (f.q) {
                f.quantise_rows();
                f.screen_int16();
            } else {
                f.screen();
            }
        } else {
            f.screen();
        }
#else
        f.screen();
#endif
        f.keep(rows_here);
        f.exact();
        for (int i = 0; i < rows_here; ++i) out[r0 + i] = f.answer(i, rows + (r0 + i) * d);
    }
    if (stats) {
        stats->rows += m;
        stats->candidates += f.candidates;
        stats->exact_rows += f.exact_rows;
#if NORVANE_INT16_SCREEN
        if (f.q) stats->int16_rows += m - f.exact_rows;
#endif
    }
}

}  // namespace
}  // namespace norvane
