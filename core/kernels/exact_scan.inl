// The exact scan: every centre, the in-order sum of squared differences,
// the first of equal distances. Every other kernel's answers are its own.
#pragma once

#include "vector.inl"

namespace norvane {
namespace {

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

}  // namespace
}  // namespace norvane
