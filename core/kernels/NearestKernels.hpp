#pragma once
// Nearest-centre kernels over panel-packed centres, one set per SIMD level.
//
// Panel layout: centres are grouped into panels of kPanelWidth<T> (256 bytes
// of lanes); within a panel, coordinate j of its centres is contiguous
// (column-major inside the panel), so a SIMD lane follows one centre and
// sums it in index order while a scan streams memory front to back. The last
// panel is padded with zeros; padded lanes are never reported.
#include <cstdint>
#include <cstring>
#include <vector>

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
// A transpose in 4 x 4 blocks held in registers, 16 rows at a time, so that
// each cache line of a panel (16 floats or 8 doubles of one coordinate) is
// written whole by consecutive stores while the rows' lines stay in L1.
// Loading a large profile is mostly this and reading the file.
template <class T>
void pack_panels(const T* rows, std::int64_t n, std::int64_t d, T* out) noexcept {
    constexpr std::int64_t P = kPanelWidth<T>;
    typedef T V4 __attribute__((vector_size(4 * sizeof(T))));
    typedef T V4Mem __attribute__((vector_size(4 * sizeof(T)), aligned(sizeof(T)), may_alias));
    auto block = [&](const T* r, T* o) {  // rows r .. r + 3d, columns j .. j + 3
        const V4 r0 = *reinterpret_cast<const V4Mem*>(r);
        const V4 r1 = *reinterpret_cast<const V4Mem*>(r + d);
        const V4 r2 = *reinterpret_cast<const V4Mem*>(r + 2 * d);
        const V4 r3 = *reinterpret_cast<const V4Mem*>(r + 3 * d);
        const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const V4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const V4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const V4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        *reinterpret_cast<V4Mem*>(o) = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        *reinterpret_cast<V4Mem*>(o + P) = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        *reinterpret_cast<V4Mem*>(o + 2 * P) = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        *reinterpret_cast<V4Mem*>(o + 3 * P) = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    };
    for (std::int64_t p = 0; p < panel_count<T>(n); ++p) {
        T* panel = out + p * P * d;
        const T* first = rows + p * P * d;
        const std::int64_t live = n - p * P < P ? n - p * P : P;
        for (std::int64_t j = 0; j < d && live < P; ++j) {  // the last panel's padding
            for (std::int64_t l = live; l < P; ++l) panel[j * P + l] = T(0);
        }
        const std::int64_t live4 = live / 4 * 4, d4 = d / 4 * 4;
        for (std::int64_t l0 = 0; l0 < live4; l0 += 16) {
            const std::int64_t l1 = live4 - l0 < 16 ? live4 : l0 + 16;
            for (std::int64_t j = 0; j < d4; j += 4) {
                for (std::int64_t l = l0; l < l1; l += 4) block(first + l * d + j, panel + j * P + l);
            }
            for (std::int64_t j = d4; j < d; ++j) {
                for (std::int64_t l = l0; l < l1; ++l) panel[j * P + l] = first[l * d + j];
            }
        }
        for (std::int64_t l = live4; l < live; ++l) {
            for (std::int64_t j = 0; j < d; ++j) panel[j * P + l] = first[l * d + j];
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

// Centres rounded to bfloat16 for a screening pass on tile or dot-product
// instructions, with what its error bounds need. Blocks of 16 centres; in a
// block, for each pair of coordinates (2k, 2k+1), the 16 centres' two values
// side by side (the pair-interleaved layout those instructions read). The
// dimension is padded to a multiple of 32 and the centre count to one of 32,
// with zeros; a padded centre's squared norm is +inf so it never ranks.
// Plain pointers: the kernels that read it are compiled for other ISAs and
// must not instantiate library templates.
struct BfloatView {
    std::int64_t n_pad = 0, d_pad = 0;
    const std::uint16_t* packed = nullptr;
    const float* norm2 = nullptr;    // |c|^2 per centre, rounded to float
    const float* centres = nullptr;  // the float centres again, row-major, for the exact sums
    double norm_max = 0;             // max |c|
    double hi_max = 0;               // max |bf16(c)|
    double lo_max = 0;               // max |c - bf16(c)|
};

struct BfloatCentres {
    std::vector<std::uint16_t> packed;
    std::vector<float> norm2, centres;
    BfloatView view;  // points into the vectors above: moves keep it, copies would not

    BfloatCentres() = default;
    BfloatCentres(BfloatCentres&&) = default;
    BfloatCentres& operator=(BfloatCentres&&) = default;
    BfloatCentres(const BfloatCentres&) = delete;
    BfloatCentres& operator=(const BfloatCentres&) = delete;
};

// Round to nearest even, with values below bfloat16's normal range taken as
// zero, as the instructions that read them do.
inline std::uint16_t to_bfloat16(float v) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    std::uint16_t h = static_cast<std::uint16_t>(bits >> 16);
    if ((h & 0x7f80u) == 0) h &= 0x8000u;
    return h;
}

inline float from_bfloat16(std::uint16_t h) noexcept {
    const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Needs finite centres (n x d, row-major) and their squared norms in double.
BfloatCentres make_bfloat_centres(const float* rows, std::int64_t n, std::int64_t d,
                                  const double* norm2);

// Centres quantised to 16-bit integers for a screening pass on integer
// multiply-adds (the avx2 level). Each centre c is s_c q_c, s_c a power of
// two and q_c integers no larger than 32767 whose Euclidean norm is at most
// kInt16NormLimit, so that by Cauchy-Schwarz every partial dot product of two
// such vectors fits in 32 bits: the integer sums are exact. Two coordinates
// (2k, 2k+1) share one 32-bit word, the pair those instructions read; the
// dimension is padded to a multiple of 16 with zeros. Plain pointers, for
// the same reason as BfloatView.
inline constexpr double kInt16NormLimit = 45000.0;  // 45000^2 < 2^31

struct Int16View {
    std::int64_t n = 0, d_pad = 0;
    // Panels of 64 centres, as the float panels: word (p d_pad / 2 + k) 64 + l
    // holds centre 64 p + l's pair k. Padded lanes are zero.
    const std::uint32_t* lanes = nullptr;
    // Row-major: centre c's pair k at c d_pad / 2 + k.
    const std::uint32_t* pairs = nullptr;
    const float* scale = nullptr;  // s_c, for n rounded up to 64 (1 past n)
    double hi_max = 0;             // max |s_c q_c|, rounded up
    double lo_max = 0;             // max |c - s_c q_c|, rounded up
};

struct Int16Centres {
    std::vector<std::uint32_t> lanes, pairs;
    std::vector<float> scale;
    Int16View view;  // points into the vectors above; view.n is 0 when unusable

    Int16Centres() = default;
    Int16Centres(Int16Centres&&) = default;
    Int16Centres& operator=(Int16Centres&&) = default;
    Int16Centres(const Int16Centres&) = delete;
    Int16Centres& operator=(const Int16Centres&) = delete;
};

// Needs finite centres (n x d, row-major) and their squared norms in double.
// Unusable (view.n == 0) when a centre's largest value lies outside
// [2^-40, 2^40] and is not zero: the scales would leave float's range.
Int16Centres make_int16_centres(const float* rows, std::int64_t n, std::int64_t d, const double* norm2);

// What the screened kernels read of the centres besides the panels.
template <class T>
struct ScreenInputs {
    const T* panels = nullptr;
    std::int64_t n = 0, d = 0;
    const double* norm2 = nullptr;  // each centre's squared norm, summed in double
    const double* norm = nullptr;   // its square root
    const BfloatView* bfloat = nullptr;  // for levels that screen in bfloat16
    const T* rows = nullptr;  // the centres row-major, for the few-centre kernel
    const Int16View* int16 = nullptr;  // for levels that screen in 16-bit integers (float only)
};

// What a screened batch did, for benchmarks and tests.
struct ScreenStats {
    std::int64_t rows = 0;         // rows routed
    std::int64_t bfloat_rows = 0;  // answered by the bfloat16 screen
    std::int64_t int16_rows = 0;   // answered by the 16-bit integer screen
    std::int64_t candidates = 0;   // exact sums taken after a screen
    std::int64_t exact_rows = 0;   // rows that took the full exact scan
};

// The same answers for large batches, from an approximate screening pass and
// exact sums for the few centres it cannot rule out. Needs finite centres.
// Null for the scalar level. `stats` may be null.
template <class T>
using NearestScreenedFn = void (*)(const ScreenInputs<T>& in, const T* rows, std::int64_t m,
                                   NearestClusterT<T>* out, ScreenStats* stats);

template <class T>
NearestScreenedFn<T> nearest_screened_kernel(SimdLevel level) noexcept;

// The same for profiles of few centres, where one lane per row keeps every
// lane busy (see CpuClusterBackendT for where it takes over). Reads no
// BfloatView. Null for the scalar level.
template <class T>
NearestScreenedFn<T> nearest_few_kernel(SimdLevel level) noexcept;

// Whether the level's screen reads a BfloatView (for T = float).
bool screens_in_bfloat16(SimdLevel level) noexcept;

// Whether the level's screens read an Int16View (for T = float).
bool screens_in_int16(SimdLevel level) noexcept;

// Below this many centres the few-centre kernel screens in float even there:
// quantising each row would cost more than the integer screen saves.
inline constexpr std::int64_t kInt16MinFewCentres = 20;

}  // namespace norvane
