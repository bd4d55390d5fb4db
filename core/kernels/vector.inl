// The vector types and register blocks of one SIMD level, which every
// nearest-centre kernel of that level is written in. Everything in these
// files has internal linkage so that no code compiled for a wider ISA can be
// picked by the linker for a caller that runs on a narrower one.
//
// Before including: NORVANE_LEVEL (the level's name: baseline, avx2,
// avx512), NORVANE_VECTOR_BYTES, NORVANE_SINGLE_VECTORS (vectors
// per pass for one row), NORVANE_BATCH_VECTORS / NORVANE_BATCH_ROWS (the
// register block of a batch), NORVANE_DOT_VECTORS / NORVANE_DOT_ROWS (that
// of the screening pass) and NORVANE_LANE_CENTRES (the centres one screening
// pass of the few-centre kernel holds, an accumulator each).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#if defined(__AVX512F__) || defined(__FMA__)
#include <immintrin.h>
#endif

#include "HeapArray.hpp"
#include "NearestKernels.hpp"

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

}  // namespace
}  // namespace norvane
