// Large batches: a screen of multiply-adds, then the exact sum of the few
// centres the bound cannot rule out.
#pragma once

#include "exact_scan.inl"
#include "screen_bound.hpp"
#if NORVANE_INT16_SCREEN
#include "int16_screen.inl"
#endif

namespace norvane {
namespace {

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
// One call of the large-batch screen, a chunk of rows at a time: its
// scratch memory, and the steps a chunk goes through.
template <class T>
struct LargeScreen {
    using K = Kernel<T>;
    static constexpr std::int64_t P = K::P;
    static constexpr int W = K::W;
    static constexpr int kMaxCandidates = 64;
    // Rows screened together: every chunk streams all the centres once, so
    // a large chunk keeps a large profile's reads from memory few.
    static constexpr std::int64_t kChunk = 256;
    static constexpr std::int64_t kCoordBlock = 64;

    struct RowState {
        T min, window;
        int count;
        bool exact_scan;
        std::int64_t cand[kMaxCandidates];
        T score[kMaxCandidates];
    };

    const ScreenInputs<T>& in;
    const T* panels;
    const T* rows;
    std::int64_t n, d;
    ScreenBound<T> bound;
    std::int64_t chunk_rows;
    HeapArray<RowState> state;
    HeapArray<T> dots;
    // The chunk's rows packed for dot_block: group g (rows g RD ...) holds
    // coordinate j of its row b at (g d + j) RD + b, zeros past the last row.
    HeapArray<T> packed;
    // (row of the chunk, centre) pairs that need the exact sum, and the sums.
    HeapArray<std::int32_t> pair_row, pair_centre;
    HeapArray<T> pair_sum;
    alignas(64) T cn2[K::SD * W];
    alignas(64) T score[K::SD * W];
    std::int64_t r0 = 0, rows_here = 0, n_pairs = 0;
    std::int64_t candidates = 0, exact_rows = 0;
#if NORVANE_INT16_SCREEN
    // The 16-bit integer screen, when the centres have their quantised form
    // (float only): the chunk's rows quantised and packed as `packed` is,
    // twice each row's scale, and the integer dots of one tile.
    static constexpr std::int64_t kPairBlock = 128;
    static constexpr Int16DotTable<K::RD> kInt16Dots =
        Int16DotTable<K::RD>::make(std::make_index_sequence<2 * K::RD>{});
    const Int16View* q = nullptr;
    Int16Bound qbound;
    HeapArray<std::uint32_t> qpacked, qrow;
    HeapArray<float> two_s;
    HeapArray<std::int32_t> idots;
#endif

    // Sized for the rows there are: a batch of a few rows allocates little.
    LargeScreen(const ScreenInputs<T>& inputs, const T* rows_, std::int64_t m)
        : in(inputs), panels(in.panels), rows(rows_), n(in.n), d(in.d), bound(in),
          chunk_rows(m < kChunk ? m : kChunk), state(chunk_rows), dots(chunk_rows * K::SD * W),
          packed(int16_rows(in) ? 0 : ((chunk_rows + K::RD - 1) / K::RD) * d * K::RD),
          pair_row(chunk_rows * kMaxCandidates), pair_centre(chunk_rows * kMaxCandidates),
          pair_sum(chunk_rows * kMaxCandidates)
#if NORVANE_INT16_SCREEN
          , q(int16_rows(in) ? in.int16 : nullptr), qbound(bound, q, d),
          qpacked(q ? ((chunk_rows + K::RD - 1) / K::RD) * (q->d_pad / 2) * K::RD : 0),
          qrow(q ? q->d_pad / 2 : 0), two_s(q ? chunk_rows : 0), idots(q ? chunk_rows * K::SD * W : 0)
#endif
    {
    }

    // Whether this screen runs on 16-bit integers.
    static bool int16_rows(const ScreenInputs<T>& in) {
#if NORVANE_INT16_SCREEN
        if constexpr (std::is_same_v<T, float>) return in.int16 != nullptr;
#endif
        (void)in;
        return false;
    }

    // The chunk's rows: their windows, and the rows packed for the screen.
    void start(std::int64_t first, std::int64_t count) {
        r0 = first;
        rows_here = count;
        for (std::int64_t i = 0; i < rows_here; ++i) {
            const T* x = rows + (r0 + i) * d;
            RowState& st = state.p[i];
            st.min = std::numeric_limits<T>::infinity();
            st.count = 0;
            // The integer screen sets its own window as it quantises the row.
            st.exact_scan = !int16_rows(in) && !bound.window(x, d, st.window);
        }
#if NORVANE_INT16_SCREEN
        if constexpr (std::is_same_v<T, float>) {
            if (q) {
                quantise_chunk();
                return;
            }
        }
#endif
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
    }

    // Every row of the chunk against the centres of panel p, a tile of
    // SD vectors of centres at a time.
    void screen_panel(std::int64_t p) {
        const T* panel = panels + p * P * d;
        const std::int64_t lanes_here = n - p * P < P ? n - p * P : P;
        const int vectors = static_cast<int>((lanes_here + W - 1) / W);
        for (int v0 = 0; v0 < vectors; v0 += K::SD) {
            const int s = vectors - v0 < K::SD ? vectors - v0 : K::SD;
            const std::int64_t c0 = p * P + static_cast<std::int64_t>(v0) * W;
            const std::int64_t live = n - c0 < s * W ? n - c0 : s * W;
            const std::int64_t tile = static_cast<std::int64_t>(s) * W;
            for (std::int64_t l = 0; l < tile; ++l) {
                cn2[l] = l < live ? static_cast<T>(in.norm2[c0 + l]) : std::numeric_limits<T>::infinity();
            }
#if NORVANE_INT16_SCREEN
            if constexpr (std::is_same_v<T, float>) {
                if (q) {
                    screen_tile_int16(p, v0, s, c0, live, tile);
                    continue;
                }
            }
#endif
            dot_tile(panel + v0 * W, s, tile);
            for (std::int64_t i = 0; i < rows_here; ++i) {
                if (!state.p[i].exact_scan) screen_row(state.p[i], dots.p + i * tile, c0, live, tile);
            }
        }
    }

#if NORVANE_INT16_SCREEN
    // Each row of the chunk quantised, with its window (overriding the
    // float32 screen's), packed in groups of RD rows as `packed` is.
    void quantise_chunk() {
        const std::int64_t pairs = q->d_pad / 2;
        for (std::int64_t g = 0; g * K::RD < rows_here; ++g) {
            std::uint32_t* a = qpacked.p + g * pairs * K::RD;
            for (int b = 0; b < K::RD; ++b) {
                const std::int64_t i = g * K::RD + b;
                bool ok = false;
                if (i < rows_here) {
                    RowState& st = state.p[i];
                    ok = quantise_row(qbound, rows + (r0 + i) * d, q->d_pad, qrow.p, two_s.p[i], st.window);
                    st.exact_scan = !ok;
                }
                for (std::int64_t k = 0; k < pairs; ++k) a[k * K::RD + b] = ok ? qrow.p[k] : 0u;
            }
        }
    }

    // Every row of the chunk against one tile, from the integer dots.
    void screen_tile_int16(std::int64_t p, int v0, int s, std::int64_t c0, std::int64_t live, std::int64_t tile) {
        int16_dot_tile(p, v0, s, tile);
        for (std::int64_t i = 0; i < rows_here; ++i) {
            RowState& st = state.p[i];
            if (st.exact_scan) continue;
            int16_scores(idots.p + i * tile, two_s.p[i], q->scale + c0, cn2, tile, score);
            T low = score[0];
            for (std::int64_t l = 1; l < tile; ++l) low = score[l] < low ? score[l] : low;
            keep(st, low, c0, live);
        }
    }

    // The integer dots of every row of the chunk with the tile of s vectors
    // from vector v0 of panel p, a block of pairs at a time (see dot_tile).
    void int16_dot_tile(std::int64_t p, int v0, int s, std::int64_t tile) {
        const std::int64_t pairs = q->d_pad / 2;
        for (std::int64_t k = 0; k < rows_here * tile; ++k) idots.p[k] = 0;
        const std::uint32_t* lanes = q->lanes + p * pairs * P + static_cast<std::int64_t>(v0) * W;
        for (std::int64_t k0 = 0; k0 < pairs; k0 += kPairBlock) {
            const std::int64_t dk = pairs - k0 < kPairBlock ? pairs - k0 : kPairBlock;
            for (std::int64_t b0 = 0; b0 < rows_here; b0 += K::RD) {
                const int b = static_cast<int>(rows_here - b0 < K::RD ? rows_here - b0 : K::RD);
                const std::uint32_t* a = qpacked.p + (b0 / K::RD) * pairs * K::RD + k0 * K::RD;
                kInt16Dots.pick(s, b)(lanes + k0 * P, dk, a, idots.p + b0 * tile);
            }
        }
    }
#endif

    // Dot products of every row of the chunk with one tile, a block of
    // coordinates at a time so that the block stays in L1 while all row
    // groups use it.
    void dot_tile(const T* centres, int s, std::int64_t tile) {
        for (std::int64_t k = 0; k < rows_here * tile; ++k) dots.p[k] = T(0);
        for (std::int64_t j0 = 0; j0 < d; j0 += kCoordBlock) {
            const std::int64_t dj = d - j0 < kCoordBlock ? d - j0 : kCoordBlock;
            for (std::int64_t b0 = 0; b0 < rows_here; b0 += K::RD) {
                const int b = static_cast<int>(rows_here - b0 < K::RD ? rows_here - b0 : K::RD);
                const T* a = packed.p + (b0 / K::RD) * d * K::RD + j0 * K::RD;
                K::pick_dot(s, b)(centres + j0 * P, dj, a, dots.p + b0 * tile);
            }
        }
    }

    // One row's scores against a tile, and the candidates they keep.
    void screen_row(RowState& st, const T* row_dots, std::int64_t c0, std::int64_t live, std::int64_t tile) {
        // Vectors of scores and of their running minimum.
        typename K::V low_v = K::splat(std::numeric_limits<T>::infinity());
        for (std::int64_t l = 0; l < tile; l += W) {
            const typename K::V sc = *reinterpret_cast<const typename K::VMem*>(cn2 + l) -
                                     K::splat(T(2)) * *reinterpret_cast<const typename K::VMem*>(row_dots + l);
            *reinterpret_cast<typename K::VMem*>(score + l) = sc;
            low_v = sc < low_v ? sc : low_v;
        }
        T low = low_v[0];
        for (int k = 1; k < W; ++k) low = low_v[k] < low ? low_v[k] : low;
        keep(st, low, c0, live);
    }

    // The candidates among a tile's scores (in `score`), whose least is low.
    void keep(RowState& st, T low, std::int64_t c0, std::int64_t live) {
        if (low < st.min) st.min = low;
        // Against the best so far: never below the final best,
        // so the final window is always covered.
        const T t = st.min + st.window;
        if (!(low <= t)) return;  // most tiles hold no candidate at all
        for (std::int64_t l = 0; l < live; ++l) {
            if (!(score[l] <= t)) continue;
            if (st.count == kMaxCandidates && !make_room(st, t)) return;
            st.cand[st.count] = c0 + l;
            st.score[st.count++] = score[l];
        }
    }

    // Drops what later, better scores have ruled out; false (and the row
    // sent to the exact scan) when every candidate still counts.
    static bool make_room(RowState& st, T t) {
        int kept = 0;
        for (int k = 0; k < st.count; ++k) {
            if (st.score[k] <= t) {
                st.cand[kept] = st.cand[k];
                st.score[kept++] = st.score[k];
            }
        }
        st.count = kept;
        if (st.count == kMaxCandidates) {
            st.exact_scan = true;
            return false;
        }
        return true;
    }

    // Exact sums of every surviving candidate of the chunk, four at a time
    // so that their in-order add chains overlap.
    void exact_candidates() {
        n_pairs = 0;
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
        for (; q0 + 4 <= n_pairs; q0 += 4) exact_sums<4>(q0);
        for (; q0 < n_pairs; ++q0) exact_sums<1>(q0);
    }

    // The in-order sums of B pairs from `first` on, each the exact scan's.
    template <int B>
    void exact_sums(std::int64_t first) {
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
    }

    // Each row's answer, its candidates compared in index order exactly as
    // the scan compares them.
    void answer(NearestClusterT<T>* out) {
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
};

template <class T>
void nearest_rows_screened(const ScreenInputs<T>& in, const T* rows, std::int64_t m,
                           NearestClusterT<T>* out, ScreenStats* stats) {
    using S = LargeScreen<T>;
    S screen(in, rows, m);
    for (std::int64_t r0 = 0; r0 < m; r0 += S::kChunk) {
        screen.start(r0, m - r0 < S::kChunk ? m - r0 : S::kChunk);
        for (std::int64_t p = 0; p * S::P < in.n; ++p) screen.screen_panel(p);
        screen.exact_candidates();
        screen.answer(out);
    }
    if (stats) {
        stats->rows += m;
        stats->candidates += screen.candidates;
        stats->exact_rows += screen.exact_rows;
        if (S::int16_rows(in)) stats->int16_rows += m - screen.exact_rows;
    }
}

}  // namespace
}  // namespace norvane
