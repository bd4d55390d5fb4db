#pragma once
// The exhaustive nearest-centre scan over column-major centres.
//
// Results are fixed to the bit: each centre's squared distance is summed in
// index order in T, ties keep the lower index and a NaN never replaces the
// best. Vectorising across centres (one lane per centre) rather than across
// the dimension is what lets the compiler use SIMD without reordering any
// centre's sum.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "NearestClusterT.hpp"

namespace norvane {

// Centres per tile: the partial sums of one tile stay in registers or L1.
inline constexpr std::int64_t kNearestTile = 128;

// Adds the squared distances of centres [c0, c0 + m) to `acc`; `centers` is
// column-major with `n` rows, so column j of the tile starts at j * n + c0.
template <class T>
inline void accumulate_tile(const T* __restrict centers, std::int64_t n, std::int64_t d,
                            const T* __restrict x, std::int64_t c0, std::int64_t m,
                            T* __restrict acc) {
    for (std::int64_t i = 0; i < m; ++i) acc[i] = T(0);
    for (std::int64_t j = 0; j < d; ++j) {
        const T xj = x[j];
        const T* __restrict col = centers + j * n + c0;
        for (std::int64_t i = 0; i < m; ++i) {
            const T diff = col[i] - xj;
            acc[i] += diff * diff;
        }
    }
}

// Reference scan; `n` >= 1.
template <class T>
NearestClusterT<T> nearest_scan(const T* centers, std::int64_t n, std::int64_t d, const T* x) {
    alignas(64) T acc[kNearestTile];
    std::int64_t best = 0;
    T best_sq = T(0);
    for (std::int64_t c0 = 0; c0 < n; c0 += kNearestTile) {
        const std::int64_t m = std::min(kNearestTile, n - c0);
        accumulate_tile(centers, n, d, x, c0, m, acc);
        std::int64_t i = 0;
        if (c0 == 0) {
            best_sq = acc[0];
            i = 1;
        }
        for (; i < m; ++i) {
            if (best_sq > acc[i]) {
                best_sq = acc[i];
                best = c0 + i;
            }
        }
    }
    return {static_cast<std::int32_t>(best), std::sqrt(best_sq)};
}

}  // namespace norvane
