// The nearest-centre kernel, instantiated once per SIMD level by the files in
// kernels/, each compiled for its own instruction set. Everything here has
// internal linkage so that no code compiled for a wider ISA can be picked by
// the linker for a caller that runs on a narrower one.
//
// Before including: NORVANE_KERNEL_LEVEL (a SimdLevel enumerator),
// NORVANE_VECTOR_BYTES, NORVANE_SINGLE_VECTORS (vectors per pass for one row)
// and NORVANE_BATCH_VECTORS / NORVANE_BATCH_ROWS (the register block of a
// batch).
#include <cstdint>
#include <utility>

#include "NearestKernels.hpp"

namespace norvane {
namespace {

template <class T>
struct Kernel {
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
    // (stride P per coordinate). x - c squares to the same bits as c - x and
    // lets the centre load fold into the subtraction.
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
                    const V diff = xj - c[s];
                    acc[b][s] += diff * diff;
                }
            }
        }
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int s = 0; s < S; ++s) *reinterpret_cast<VMem*>(sums + (b * S + s) * W) = acc[b][s];
    }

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

}  // namespace
}  // namespace norvane
