#pragma once
// Nearest-centre kernels over panel-packed centres, one set per SIMD level.
//
// Panel layout: centres are grouped into panels of kPanelWidth<T> (256 bytes
// of lanes); within a panel, coordinate j of its centres is contiguous
// (column-major inside the panel), so a SIMD lane follows one centre and
// sums it in index order while a scan streams memory front to back. The last
// panel is padded with zeros; padded lanes are never reported.
#include <cstdint>

#include "NearestClusterT.hpp"
#include "SimdLevel.hpp"

namespace norvane {

template <class T>
inline constexpr std::int64_t kPanelWidth = 256 / static_cast<std::int64_t>(sizeof(T));

template <class T>
constexpr std::int64_t panel_count(std::int64_t n) noexcept {
    return (n + kPanelWidth<T> - 1) / kPanelWidth<T>;
}

// Element count of the packed form of n centres of dimension d.
template <class T>
constexpr std::int64_t packed_size(std::int64_t n, std::int64_t d) noexcept {
    return panel_count<T>(n) * kPanelWidth<T> * d;
}

// Packs row-major centres (n x d) into panels; `out` holds packed_size(n, d).
// A transpose in 8 x 8 tiles, so that reads and writes both stay within a
// few cache lines at a time.
template <class T>
void pack_panels(const T* rows, std::int64_t n, std::int64_t d, T* out) noexcept {
    constexpr std::int64_t P = kPanelWidth<T>;
    constexpr std::int64_t kTile = 8;
    for (std::int64_t p = 0; p < panel_count<T>(n); ++p) {
        T* panel = out + p * P * d;
        const T* first = rows + p * P * d;
        const std::int64_t live = n - p * P < P ? n - p * P : P;
        for (std::int64_t j = 0; j < d && live < P; ++j) {  // the last panel's padding
            for (std::int64_t l = live; l < P; ++l) panel[j * P + l] = T(0);
        }
        for (std::int64_t l0 = 0; l0 < live; l0 += kTile) {
            const std::int64_t l1 = l0 + kTile < live ? l0 + kTile : live;
            for (std::int64_t j0 = 0; j0 < d; j0 += kTile) {
                const std::int64_t j1 = j0 + kTile < d ? j0 + kTile : d;
                for (std::int64_t j = j0; j < j1; ++j) {
                    for (std::int64_t l = l0; l < l1; ++l) panel[j * P + l] = first[l * d + j];
                }
            }
        }
    }
}

// For each of the m rows (m x d, row-major), the nearest of the n >= 1 packed
// centres: squared distances summed in index order in T, ties to the lower
// index, a NaN never replacing the best.
template <class T>
using NearestRowsFn = void (*)(const T* panels, std::int64_t n, std::int64_t d, const T* rows,
                               std::int64_t m, NearestClusterT<T>* out);

template <class T>
NearestRowsFn<T> nearest_rows_kernel(SimdLevel level) noexcept;

// The same answers for large batches, from an approximate screening pass and
// exact sums for the few centres it cannot rule out. Needs finite centres,
// `norm2`, each centre's squared norm summed in double, and `norm`, its square
// root. Null for the scalar level.
template <class T>
using NearestScreenedFn = void (*)(const T* panels, std::int64_t n, std::int64_t d, const T* rows,
                                   std::int64_t m, const double* norm2, const double* norm,
                                   NearestClusterT<T>* out);

template <class T>
NearestScreenedFn<T> nearest_screened_kernel(SimdLevel level) noexcept;

}  // namespace norvane
