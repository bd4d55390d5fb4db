// The nearest-centre kernel, instantiated once per SIMD level by the files in
// kernels/, each compiled for its own instruction set. Everything here has
// internal linkage so that no code compiled for a wider ISA can be picked by
// the linker for a caller that runs on a narrower one.
//
// Before including: NORVANE_LEVEL (the level's name: baseline, avx2,
// avx512), NORVANE_VECTOR_BYTES, NORVANE_SINGLE_VECTORS (vectors
// per pass for one row), NORVANE_BATCH_VECTORS / NORVANE_BATCH_ROWS (the
// register block of a batch), NORVANE_DOT_VECTORS / NORVANE_DOT_ROWS (that
// of the screening pass) and NORVANE_LANE_CENTRES (the centres one screening
// pass of the few-centre kernel holds, an accumulator each).
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#if defined(__AVX512F__) || defined(__FMA__)
#include <immintrin.h>
#endif

#include "NearestKernels.hpp"
#include "kernels/HeapArray.hpp"

namespace norvane {
namespace {

template <class T>
struct Kernel {
    static_assert(NORVANE_DOT_VECTORS * NORVANE_DOT_ROWS <= 64, "dot table too large");
    static constexpr int kBytes = NORVANE_VECTOR_BYTES;
    static constexpr int W = kBytes / static_cast<int>(sizeof(T));
    static constexpr std::int64_t P = kPanelWidth<T>;
    static constexpr int kPanelVectors = static_cast<int>(P) / W;
    typedef T V __attribute__((vector_size(kBytes)));
    // The same vector read from or written to memory of T: no alignment
    // promise, and allowed to alias T.
    typedef T VMem __attribute__((vector_size(kBytes), aligned(sizeof(T)), may_alias));

    static constexpr int S1 = NORVANE_SINGLE_VECTORS < kPanelVectors ? NORVANE_SINGLE_VECTORS
                                                                      : kPanelVectors;
    static constexpr int SB = NORVANE_BATCH_VECTORS < kPanelVectors ? NORVANE_BATCH_VECTORS
                                                                     : kPanelVectors;
    static constexpr int RB = NORVANE_BATCH_ROWS;
    static constexpr int kMaxVectors = S1 > SB ? S1 : SB;

    // Sums of B rows against S vectors of centres that start at `lanes`
    // (stride P per coordinate). Always c - x, never x - c: under upward or
    // downward rounding the two differ in magnitude, and the answer must be
    // the in-order sum of (c - x)^2 in whatever mode the caller runs.
    template <int S, int B>
    static void block(const T* __restrict lanes, std::int64_t d, const T* const* rows,
                      T* __restrict sums) {
        // Fully unrolled so that every accumulator lives in a register.
        V acc[B][S];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) acc[b][s] = V{};
        const T* r[B];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) r[b] = rows[b];
        for (std::int64_t j = 0; j < d; ++j) {
            const T* pj = lanes + j * P;
            V c[S];
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) c[s] = *reinterpret_cast<const VMem*>(pj + s * W);
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                const T xj = r[b][j];
#pragma GCC unroll 16
                for (int s = 0; s < S; ++s) {
                    const V diff = c[s] - xj;
                    acc[b][s] += diff * diff;
                }
            }
        }
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) *reinterpret_cast<VMem*>(sums + (b * S + s) * W) = acc[b][s];
    }

    // x in every lane, as one broadcast load. Not V{} + x: that is a real
    // addition under IEEE rules (it turns -0 into +0); x - 0 is x for every x,
    // so the compiler drops the subtraction.
    static V splat(T x) { return x - V{}; }

    // a * b + c for the approximate pass, fused where the ISA has it. Only
    // its error bound matters there, and both forms meet the same bound.
    static V fmadd(V a, V b, V c) {
#if defined(__AVX512F__)
        if constexpr (kBytes == 64 && std::is_same_v<T, float>) {
            return (V)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c);
        } else if constexpr (kBytes == 64) {
            return (V)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c);
        }
#endif
#if defined(__FMA__)
        if constexpr (kBytes == 32 && std::is_same_v<T, float>) {
            return (V)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c);
        } else if constexpr (kBytes == 32) {
            return (V)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c);
        }
#endif
        return a * b + c;
    }

    // Adds to `sums` the dot products of B rows with S vectors of centres
    // over d coordinates, for screening (any summation order will do there).
    // The rows come packed, coordinate j of row b at a[j * RD + b], so that
    // both operands stream from contiguous memory as in a matrix product.
    template <int S, int B>
    static void dot_block(const T* __restrict lanes, std::int64_t d, const T* __restrict a,
                          T* __restrict sums) {
        V acc[B][S];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) acc[b][s] = *reinterpret_cast<const VMem*>(sums + (b * S + s) * W);
        for (std::int64_t j = 0; j < d; ++j) {
            const T* pj = lanes + j * P;
            const T* aj = a + j * NORVANE_DOT_ROWS;
            V c[S];
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) c[s] = *reinterpret_cast<const VMem*>(pj + s * W);
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                const V xj = splat(aj[b]);
#pragma GCC unroll 16
                for (int s = 0; s < S; ++s) acc[b][s] = fmadd(xj, c[s], acc[b][s]);
            }
        }
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) *reinterpret_cast<VMem*>(sums + (b * S + s) * W) = acc[b][s];
    }
    using DotFn = void (*)(const T* __restrict, std::int64_t, const T* __restrict, T* __restrict);

    using BlockFn = void (*)(const T* __restrict, std::int64_t, const T* const*, T* __restrict);

    // Every (vectors, rows) shape a pass can need, so that remainders keep
    // their accumulators in registers too.
    struct Table {
        BlockFn fns[kMaxVectors * RB];
    };
    template <std::size_t... I>
    static constexpr Table make_table(std::index_sequence<I...>) {
        return Table{{&block<static_cast<int>(I % kMaxVectors) + 1,
                             static_cast<int>(I / kMaxVectors) + 1>...}};
    }
    static constexpr Table kTable = make_table(std::make_index_sequence<kMaxVectors * RB>{});

    static BlockFn pick(int vectors, int rows) {
        return kTable.fns[(rows - 1) * kMaxVectors + (vectors - 1)];
    }

    static constexpr int SD = NORVANE_DOT_VECTORS < kPanelVectors ? NORVANE_DOT_VECTORS : kPanelVectors;
    static constexpr int RD = NORVANE_DOT_ROWS;
    struct DotTable {
        DotFn fns[SD * RD];
    };
    template <std::size_t... I>
    static constexpr DotTable make_dot_table(std::index_sequence<I...>) {
        return DotTable{{&dot_block<static_cast<int>(I % SD) + 1, static_cast<int>(I / SD) + 1>...}};
    }
    static constexpr DotTable kDotTable = make_dot_table(std::make_index_sequence<SD * RD>{});
    static DotFn pick_dot(int vectors, int rows) {
        return kDotTable.fns[(rows - 1) * SD + (vectors - 1)];
    }
};

// The builtins, not std::sqrt: no out-of-line copy of an inline library
// function may be compiled for this file's ISA.
inline float root(float v) { return __builtin_sqrtf(v); }
inline double root(double v) { return __builtin_sqrt(v); }

template <class T>
struct Best {
    T sq;
    std::int64_t index;
};

template <class T>
void nearest_rows(const T* panels, std::int64_t n, std::int64_t d, const T* rows, std::int64_t m,
                  NearestClusterT<T>* out) {
    using K = Kernel<T>;
    constexpr std::int64_t P = K::P;
    constexpr int W = K::W;
    constexpr std::int64_t kChunk = 256;  // rows that share one pass over a panel
    const int S = m == 1 ? K::S1 : K::SB;
    const int R = m == 1 ? 1 : K::RB;

    alignas(64) T sums[K::RB > 1 ? K::RB * K::kMaxVectors * W : K::kMaxVectors * W];
    Best<T> best[kChunk];
    const T* row_ptrs[K::RB > 1 ? K::RB : 1];

    for (std::int64_t r0 = 0; r0 < m; r0 += kChunk) {
        const std::int64_t rows_here = m - r0 < kChunk ? m - r0 : kChunk;
        for (std::int64_t i = 0; i < rows_here; ++i) best[i] = {T(0), 0};
        for (std::int64_t p = 0; p * P < n; ++p) {
            const T* panel = panels + p * P * d;
            const std::int64_t lanes_here = n - p * P < P ? n - p * P : P;
            const int vectors = static_cast<int>((lanes_here + W - 1) / W);
            for (int v0 = 0; v0 < vectors; v0 += S) {
                const int s = vectors - v0 < S ? vectors - v0 : S;
                const std::int64_t c0 = p * P + static_cast<std::int64_t>(v0) * W;
                const std::int64_t live = n - c0 < s * W ? n - c0 : s * W;
                for (std::int64_t b0 = 0; b0 < rows_here; b0 += R) {
                    const int b = static_cast<int>(rows_here - b0 < R ? rows_here - b0 : R);
                    for (int i = 0; i < b; ++i) row_ptrs[i] = rows + (r0 + b0 + i) * d;
                    K::pick(s, b)(panel + v0 * W, d, row_ptrs, sums);
                    // In centre order, so the lowest index wins ties and a
                    // NaN (never greater, never smaller) is never taken.
                    for (int i = 0; i < b; ++i) {
                        Best<T>& bi = best[b0 + i];
                        const T* si = sums + static_cast<std::int64_t>(i) * s * W;
                        std::int64_t l = 0;
                        if (c0 == 0) {
                            bi = {si[0], 0};
                            l = 1;
                        }
                        for (; l < live; ++l) {
                            if (bi.sq > si[l]) bi = {si[l], c0 + l};
                        }
                    }
                }
            }
        }
        for (std::int64_t i = 0; i < rows_here; ++i) {
            out[r0 + i] = {static_cast<std::int32_t>(best[i].index), root(best[i].sq)};
        }
    }
}

// The screening window of each row (see below), from the largest centre
// norm: constants per batch, then one pass over the row.
template <class T>
struct ScreenBound {
    static constexpr double u = std::is_same_v<T, float> ? 0x1p-24 : 0x1p-53;
    static constexpr double tiny = std::is_same_v<T, float> ? 0x1p-149 : 0x1p-1074;
    static constexpr double limit = static_cast<double>(std::numeric_limits<T>::max()) / 16.0;
    double g_dot, g_sum, g_norm, underflow, c_max = 0;

    static double gamma(double k, double unit) { return k * unit / (1.0 - k * unit); }

    explicit ScreenBound(const ScreenInputs<T>& in) {
        const double dd = static_cast<double>(in.d);
        g_dot = gamma(dd + 2.0, u);
        g_sum = gamma(dd + 2.0, u) * 1.01 + 4.0 * 0x1p-53;
        underflow = 4.0 * (dd + 2.0) * tiny;
        for (std::int64_t c = 0; c < in.n; ++c) c_max = in.norm[c] > c_max ? in.norm[c] : c_max;
        // The norms were summed in double: |c| may exceed its computed value
        // by that much, and |c|^2 differ from it by twice as much.
        g_norm = gamma(dd + 4.0, 0x1p-53);
        c_max *= 1.0 + 2.0 * g_norm;
    }

    // The row's window in T, rounded up; false when the row must take the
    // exact scan (a value not finite, or bounds that could overflow).
    bool window(const T* x, std::int64_t d, T& out) const {
        // Eight partial sums: the bounds hold for any order, and one chain of
        // d dependent additions would cost as much as the screen of a few
        // dozen centres.
        double part[8] = {};
        std::int64_t j = 0;
        for (; j + 8 <= d; j += 8) {
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) part[k] += static_cast<double>(x[j + k]) * static_cast<double>(x[j + k]);
        }
        for (; j < d; ++j) part[0] += static_cast<double>(x[j]) * static_cast<double>(x[j]);
        const double xn2 = ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
        return window_from_norm2(xn2, out);
    }

    // The same from an upper bound on |x|^2.
    bool window_from_norm2(double xn2, T& out) const {
        const double xn = __builtin_sqrt(xn2);
        const double s = (xn + c_max) * (xn + c_max) * 1.01;
        const double e = 2.02 * g_dot * xn * c_max + 4.0 * underflow + 4.0 * u * s + 4.0 * g_norm * s;
        const double w = (2.0 * e + 2.0 * g_sum * s + 4.0 * underflow) * 1.01 + 8.0 * u * s;
        out = static_cast<T>(w);
        if (static_cast<double>(out) < w) out = out * (T(1) + T(4) * static_cast<T>(u));
        // Also false for a NaN or infinite coordinate.
        return s <= limit && w <= limit;
    }
};

// Large batches: an approximate pass with one fused multiply-add per term
// screens the centres, and only those that rounding-error bounds cannot rule
// out get the exact in-order sum. The answers are those of nearest_rows, to
// the bit: every centre whose exact sum could be the smallest (or tie with
// it) is a candidate, and candidates are compared exactly, in index order.
//
// With u the unit roundoff of T, g(k) = k u / (1 - k u), a row x and a
// centre c, D the dot product in T (any order) and S = (|x| + max |c|)^2:
//  - |x.c - D| <= g(d) |x| |c| (plus d smallest subnormals for underflow);
//  - the score cn2(c) - 2D, cn2 = |c|^2 (summed in double) rounded to T,
//    takes at most three more roundings, each within u S, besides the
//    double sum's own error;
//  - so the true squared distance is |x|^2 + score(c) within E, E twice the
//    first bound at the largest |c|, plus 4 u S;
//  - the exact sum in T, each term (c_j - x_j)^2 with 3 roundings and d - 1
//    in-order additions of non-negative terms, lies within a factor
//    1 -/+ g(d + 2) of the truth, plus d half-steps of the smallest
//    subnormal for terms that underflow.
// So the centre the exact scan picks scores within W = 2E + 2 g(d + 2) S
// (plus underflow terms) of the best score: every centre within that window
// of the row's best is kept. One comparison per centre, in T, so the pass
// runs at the speed of its multiply-adds. Rows whose values are not finite,
// or whose bounds could overflow, or that keep too many candidates, take the
// exact scan instead.
template <class T>
void nearest_rows_screened(const ScreenInputs<T>& in, const T* rows, std::int64_t m,
                           NearestClusterT<T>* out, ScreenStats* stats) {
    using K = Kernel<T>;
    constexpr std::int64_t P = K::P;
    constexpr int W = K::W;
    constexpr int kMaxCandidates = 64;
    // Rows screened together: every chunk streams all the centres once, so
    // a large chunk keeps a large profile's reads from memory few.
    constexpr std::int64_t kChunk = 256;
    const T* panels = in.panels;
    const std::int64_t n = in.n, d = in.d;
    const ScreenBound<T> bound(in);
    std::int64_t candidates = 0, exact_rows = 0;

    struct RowState {
        T min, window;
        int count;
        bool exact_scan;
        std::int64_t cand[kMaxCandidates];
        T score[kMaxCandidates];
    };
    // Sized for the rows there are: a batch of a few rows allocates little.
    const std::int64_t chunk_rows = m < kChunk ? m : kChunk;
    HeapArray<RowState> state(chunk_rows);
    constexpr std::int64_t kCoordBlock = 64;
    HeapArray<T> dots(chunk_rows * K::SD * W);
    T* const dots_all = dots.p;
    alignas(64) T cn2[K::SD * W];
    alignas(64) T score[K::SD * W];
    // The chunk's rows packed for dot_block: group g (rows g RD ...) holds
    // coordinate j of its row b at (g d + j) RD + b, zeros past the last row.
    const std::int64_t groups = (chunk_rows + K::RD - 1) / K::RD;
    HeapArray<T> packed(groups * d * K::RD);
    // (row of the chunk, centre) pairs that need the exact sum, and the sums.
    HeapArray<std::int32_t> pair_row(chunk_rows * kMaxCandidates), pair_centre(chunk_rows * kMaxCandidates);
    HeapArray<T> pair_sum(chunk_rows * kMaxCandidates);
    std::int64_t r0 = 0;
    // The in-order sums of B pairs from `first` on, each the exact scan's.
    auto exact_sums = [&]<int B>(std::int64_t first) {
        const T* lane[B];
        const T* x[B];
        T acc[B];
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) {
            const std::int64_t c = pair_centre.p[first + b];
            lane[b] = panels + (c / P) * P * d + c % P;
            x[b] = rows + (r0 + pair_row.p[first + b]) * d;
            acc[b] = T(0);
        }
        for (std::int64_t j = 0; j < d; ++j) {
#pragma GCC unroll 8
            for (int b = 0; b < B; ++b) {
                const T diff = lane[b][j * P] - x[b][j];
                acc[b] += diff * diff;
            }
        }
#pragma GCC unroll 8
        for (int b = 0; b < B; ++b) pair_sum.p[first + b] = acc[b];
    };

    for (; r0 < m; r0 += kChunk) {
        const std::int64_t rows_here = m - r0 < kChunk ? m - r0 : kChunk;
        for (std::int64_t i = 0; i < rows_here; ++i) {
            const T* x = rows + (r0 + i) * d;
            RowState& st = state.p[i];
            st.min = std::numeric_limits<T>::infinity();
            st.count = 0;
            st.exact_scan = !bound.window(x, d, st.window);
        }
        for (std::int64_t g = 0; g * K::RD < rows_here; ++g) {
            T* a = packed.p + g * d * K::RD;
            for (int b = 0; b < K::RD; ++b) {
                const std::int64_t i = g * K::RD + b;
                if (i < rows_here) {
                    const T* x = rows + (r0 + i) * d;
                    for (std::int64_t j = 0; j < d; ++j) a[j * K::RD + b] = x[j];
                } else {
                    for (std::int64_t j = 0; j < d; ++j) a[j * K::RD + b] = T(0);
                }
            }
        }
        for (std::int64_t p = 0; p * P < n; ++p) {
            const T* panel = panels + p * P * d;
            const std::int64_t lanes_here = n - p * P < P ? n - p * P : P;
            const int vectors = static_cast<int>((lanes_here + W - 1) / W);
            for (int v0 = 0; v0 < vectors; v0 += K::SD) {
                const int s = vectors - v0 < K::SD ? vectors - v0 : K::SD;
                const std::int64_t c0 = p * P + static_cast<std::int64_t>(v0) * W;
                const std::int64_t live = n - c0 < s * W ? n - c0 : s * W;
                // Dot products of every row of the chunk with this tile, a
                // block of coordinates at a time so that the block stays in
                // L1 while all row groups use it.
                const std::int64_t tile = static_cast<std::int64_t>(s) * W;
                for (std::int64_t k = 0; k < rows_here * tile; ++k) dots_all[k] = T(0);
                for (std::int64_t j0 = 0; j0 < d; j0 += kCoordBlock) {
                    const std::int64_t dj = d - j0 < kCoordBlock ? d - j0 : kCoordBlock;
                    for (std::int64_t b0 = 0; b0 < rows_here; b0 += K::RD) {
                        const int b = static_cast<int>(rows_here - b0 < K::RD ? rows_here - b0 : K::RD);
                        const T* a = packed.p + (b0 / K::RD) * d * K::RD + j0 * K::RD;
                        K::pick_dot(s, b)(panel + v0 * W + j0 * P, dj, a, dots_all + b0 * tile);
                    }
                }
                for (std::int64_t l = 0; l < tile; ++l) {
                    cn2[l] = l < live ? static_cast<T>(in.norm2[c0 + l]) : std::numeric_limits<T>::infinity();
                }
                for (std::int64_t i = 0; i < rows_here; ++i) {
                    RowState& st = state.p[i];
                    if (st.exact_scan) continue;
                    const T* dots = dots_all + i * tile;
                    // Vectors of scores and of their running minimum.
                    typename K::V low_v = K::splat(std::numeric_limits<T>::infinity());
                    for (std::int64_t l = 0; l < tile; l += W) {
                        const typename K::V sc = *reinterpret_cast<const typename K::VMem*>(cn2 + l) -
                                                 K::splat(T(2)) * *reinterpret_cast<const typename K::VMem*>(dots + l);
                        *reinterpret_cast<typename K::VMem*>(score + l) = sc;
                        low_v = sc < low_v ? sc : low_v;
                    }
                    T low = low_v[0];
                    for (int q = 1; q < W; ++q) low = low_v[q] < low ? low_v[q] : low;
                    if (low < st.min) st.min = low;
                    // Against the best so far: never below the final best,
                    // so the final window is always covered.
                    const T t = st.min + st.window;
                    if (!(low <= t)) continue;  // most tiles hold no candidate at all
                    for (std::int64_t l = 0; l < live; ++l) {
                        if (!(score[l] <= t)) continue;
                        if (st.count == kMaxCandidates) {
                            // Drop what later, better scores have ruled out.
                            int kept = 0;
                            for (int q = 0; q < st.count; ++q) {
                                if (st.score[q] <= t) {
                                    st.cand[kept] = st.cand[q];
                                    st.score[kept++] = st.score[q];
                                }
                            }
                            st.count = kept;
                            if (st.count == kMaxCandidates) {
                                st.exact_scan = true;
                                break;
                            }
                        }
                        st.cand[st.count] = c0 + l;
                        st.score[st.count++] = score[l];
                    }
                }
            }
        }
        // Exact sums of every surviving candidate of the chunk, four at a
        // time so that their in-order add chains overlap.
        std::int64_t n_pairs = 0;
        for (std::int64_t i = 0; i < rows_here; ++i) {
            RowState& st = state.p[i];
            if (st.exact_scan) continue;
            const T t = st.min + st.window;
            for (int k = 0; k < st.count; ++k) {
                if (!(st.score[k] <= t)) continue;
                pair_row.p[n_pairs] = static_cast<std::int32_t>(i);
                pair_centre.p[n_pairs++] = static_cast<std::int32_t>(st.cand[k]);
            }
        }
        candidates += n_pairs;
        std::int64_t q0 = 0;
        for (; q0 + 4 <= n_pairs; q0 += 4) exact_sums.template operator()<4>(q0);
        for (; q0 < n_pairs; ++q0) exact_sums.template operator()<1>(q0);
        // Compared in index order exactly as the scan compares them.
        std::int64_t q = 0;
        for (std::int64_t i = 0; i < rows_here; ++i) {
            if (state.p[i].exact_scan) {
                nearest_rows(panels, n, d, rows + (r0 + i) * d, 1, out + r0 + i);
                ++exact_rows;
                continue;
            }
            T best_sq = pair_sum.p[q];
            std::int64_t best = pair_centre.p[q];
            for (++q; q < n_pairs && pair_row.p[q] == i; ++q) {
                if (best_sq > pair_sum.p[q]) {
                    best_sq = pair_sum.p[q];
                    best = pair_centre.p[q];
                }
            }
            out[r0 + i] = {static_cast<std::int32_t>(best), root(best_sq)};
        }
    }
    if (stats) {
        stats->rows += m;
        stats->candidates += candidates;
        stats->exact_rows += exact_rows;
    }
}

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

    FewScreen(const ScreenInputs<T>& inputs, std::int64_t m)
        : in(inputs), panels(in.panels), n(in.n), d(in.d), bound(in), permute(L::permutes(n)),
          xt(2 * d * W), ct(permute ? 1 : 2 * d * W), pad(m % B ? B * d : 0), scores(2 * n * W), cn2(n),
          norm_up(1.0 + 2.0 * ScreenBound<T>::gamma(static_cast<double>(d) + 2.0, ScreenBound<T>::u)),
          norm_tiny(2.0 * static_cast<double>(d) * ScreenBound<T>::tiny) {
        for (std::int64_t c = 0; c < n; ++c) cn2.p[c] = static_cast<T>(in.norm2[c]);
    }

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
        f.screen();
        f.keep(rows_here);
        f.exact();
        for (int i = 0; i < rows_here; ++i) out[r0 + i] = f.answer(i, rows + (r0 + i) * d);
    }
    if (stats) {
        stats->rows += m;
        stats->candidates += f.candidates;
        stats->exact_rows += f.exact_rows;
    }
}

}  // namespace
}  // namespace norvane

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
