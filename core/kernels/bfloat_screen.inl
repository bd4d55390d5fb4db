// Large float batches screened in bfloat16, instantiated by the files in
// kernels/ once per engine, each compiled for its instruction set and only
// ever called where the CPU and OS allow it (see SimdLevel.cpp):
//   NORVANE_BFLOAT_TILES 1: tile instructions (the amx level),
//   NORVANE_BFLOAT_TILES 0: AVX-512 bfloat16 dot products (avx512bf16).
// NORVANE_LEVEL names the level.
//
// The screen computes every row's dot products with every centre, rows and
// centres rounded to bfloat16, sums in float. Rigorous bounds on
// that error turn the screen's scores into a window: every centre whose
// exact in-order sum could be the smallest lies within it of the row's best
// score. Those few get the exact sum, compared in index order, so answers
// are those of the exact scan to the bit. Rows the window cannot narrow
// enough leave for the float32 screen; when too many do, the rest of the
// batch goes there directly, decided from the counts as the batch runs.
// GCC 12 warns inside its own AVX-512 headers (an undefined vector it
// starts some intrinsics from), not about this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "NearestKernels.hpp"
#include "HeapArray.hpp"

namespace norvane::kernels {
void nearest_rows_avx512(const float*, std::int64_t, std::int64_t, const float*, std::int64_t,
                         NearestClusterT<float>*);
void nearest_rows_screened_avx512(const ScreenInputs<float>&, const float*, std::int64_t,
                                  NearestClusterT<float>*, ScreenStats*);
}  // namespace norvane::kernels

namespace norvane {
namespace {

// Nothing here may instantiate a library template or call an inline library
// function: the linker could hand this file's copy, compiled for a wider
// ISA, to callers running on a narrower one. Hence the small helpers.
constexpr std::int64_t kChunkRows = 256;  // rows converted and screened together: centres stream once per chunk
constexpr std::int64_t kMaxCapacity = 64;

inline std::int64_t smaller(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
inline double larger(double a, double b) { return a > b ? a : b; }
inline double root(double v) { return __builtin_sqrt(v); }


#if NORVANE_BFLOAT_TILES
struct TileConfig {
    std::uint8_t palette = 1, start_row = 0;
    std::uint8_t reserved[14] = {};
    std::uint16_t bytes_per_row[16] = {};
    std::uint8_t rows[16] = {};
};

// Eight tiles of 16 rows x 64 bytes, for as long as this object lives: the
// configuration is per thread, so every call sets it and releases it.
struct Engine {
    Engine() {
        TileConfig c;
        for (int t = 0; t < 8; ++t) {
            c.bytes_per_row[t] = 64;
            c.rows[t] = 16;
        }
        _tile_loadconfig(&c);
    }
    ~Engine() { _tile_release(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

// Dot products of 32 rows (bfloat16, `row_bytes` apart) with two blocks of
// 16 packed centres, over k_blocks blocks of 32 coordinates: a 32 x 32 float
// tile at `out` (rows 128 bytes apart).
inline void block_dots(const std::uint16_t* a, std::int64_t row_bytes, const std::uint16_t* b0,
                       const std::uint16_t* b1, std::int64_t k_blocks, float* out) {
    const std::uint16_t* a1 = a + 16 * (row_bytes / 2);
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (std::int64_t k = 0; k < k_blocks; ++k) {
        _tile_loadd(4, a + k * 32, row_bytes);
        _tile_loadd(5, a1 + k * 32, row_bytes);
        _tile_loadd(6, b0 + k * 512, 64);
        _tile_loadd(7, b1 + k * 512, 64);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
    }
    _tile_stored(0, out, 128);
    _tile_stored(1, out + 16, 128);
    _tile_stored(2, out + 512, 128);
    _tile_stored(3, out + 528, 128);
}
#else
struct Engine {};

typedef std::uint32_t PairMem __attribute__((aligned(4), may_alias));

// The same 32 x 32 block from vector dot products of bfloat16 pairs: a
// block's centres for one pair of coordinates fill one vector (the layout
// the tiles read), and each row's pair is broadcast against it. Eight rows
// at a time keep 16 accumulators in registers.
inline void block_dots(const std::uint16_t* a, std::int64_t row_bytes, const std::uint16_t* b0,
                       const std::uint16_t* b1, std::int64_t k_blocks, float* out) {
    const std::int64_t stride = row_bytes / 2, pairs = k_blocks * 16;
    for (int g = 0; g < 32; g += 8) {
        __m512 acc[8][2];
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) acc[b][0] = acc[b][1] = _mm512_setzero_ps();
        const std::uint16_t* rows = a + g * stride;
        for (std::int64_t kp = 0; kp < pairs; ++kp) {
            const __m512bh c0 = (__m512bh)_mm512_loadu_si512(b0 + kp * 32);
            const __m512bh c1 = (__m512bh)_mm512_loadu_si512(b1 + kp * 32);
#pragma GCC unroll 8
            for (int b = 0; b < 8; ++b) {
                const auto pair = *reinterpret_cast<const PairMem*>(rows + b * stride + 2 * kp);
                const __m512bh x = (__m512bh)_mm512_set1_epi32(static_cast<int>(pair));
                acc[b][0] = _mm512_dpbf16_ps(acc[b][0], x, c0);
                acc[b][1] = _mm512_dpbf16_ps(acc[b][1], x, c1);
            }
        }
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
            _mm512_store_ps(out + (g + b) * 32, acc[b][0]);
            _mm512_store_ps(out + (g + b) * 32 + 16, acc[b][1]);
        }
    }
}
#endif

typedef float F16 __attribute__((vector_size(64)));
typedef std::uint32_t U16 __attribute__((vector_size(64)));
typedef std::uint16_t H16 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef float F16Mem __attribute__((vector_size(64), aligned(4), may_alias));
typedef std::uint16_t H16Mem __attribute__((vector_size(32), aligned(2), may_alias));

// One row to bfloat16 (as to_bfloat16 does it, 16 lanes at a time) and the
// squared norms of x, of its rounded form and of what rounding left out. The
// norms feed error bounds only, so their summation order is free.
void convert_row(const float* x, std::int64_t d, std::int64_t d_pad, std::uint16_t* out,
                 double& x2, double& hi2, double& lo2) {
    D8 ax{}, ah{}, al{};
    std::int64_t j = 0;
    alignas(64) float tail[16];
    for (; j < d; j += 16) {
        const float* src = x + j;
        if (d - j < 16) {  // zeros add nothing to any norm
            for (int k = 0; k < 16; ++k) tail[k] = j + k < d ? x[j + k] : 0.0f;
            src = tail;
        }
        const F16 v = *reinterpret_cast<const F16Mem*>(src);
        U16 bits = (U16)v;
        bits += 0x7fffu + ((bits >> 16) & 1u);
        U16 h = bits >> 16;
        h = (h & 0x7f80u) == 0 ? h & 0x8000u : h;
        *reinterpret_cast<H16Mem*>(out + j) = __builtin_convertvector(h, H16);
        const U16 hb = h << 16;
        const F16 hv = (F16)hb;
        const F16 lv = v - hv;  // exact
        const D8 v0 = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7), D8);
        const D8 v1 = __builtin_convertvector(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15), D8);
        const D8 h0 = __builtin_convertvector(__builtin_shufflevector(hv, hv, 0, 1, 2, 3, 4, 5, 6, 7), D8);
        const D8 h1 = __builtin_convertvector(__builtin_shufflevector(hv, hv, 8, 9, 10, 11, 12, 13, 14, 15), D8);
        const D8 l0 = __builtin_convertvector(__builtin_shufflevector(lv, lv, 0, 1, 2, 3, 4, 5, 6, 7), D8);
        const D8 l1 = __builtin_convertvector(__builtin_shufflevector(lv, lv, 8, 9, 10, 11, 12, 13, 14, 15), D8);
        ax += v0 * v0 + v1 * v1;
        ah += h0 * h0 + h1 * h1;
        al += l0 * l0 + l1 * l1;
    }
    x2 = hi2 = lo2 = 0;
    for (int k = 0; k < 8; ++k) {
        x2 += ax[k];
        hi2 += ah[k];
        lo2 += al[k];
    }
    for (; j < d_pad; ++j) out[j] = 0;
}

// In-order sums of squared differences of x against K centres (row-major),
// interleaved so that their add chains overlap; each sum is the one the
// exact scan takes, to the bit.
template <int K>
void exact_sums(const float* x, const float* const* c, std::int64_t d, float* out) {
    float acc[K] = {};
    for (std::int64_t j = 0; j < d; ++j) {
        const float xj = x[j];
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            const float diff = c[k][j] - xj;
            acc[k] += diff * diff;
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) out[k] = acc[k];
}

struct RowState {
    float min;        // best score so far
    float window;     // the row's window, rounded up
    int count;
    bool off;         // exact scan or float32 screen instead
    bool overflow;    // the window kept too many centres
    std::int32_t cand[kMaxCapacity];
    float score[kMaxCapacity];
};

inline float lane_min(__m512 v) {
    v = _mm512_min_ps(v, _mm512_shuffle_f32x4(v, v, 0x4e));
    v = _mm512_min_ps(v, _mm512_shuffle_f32x4(v, v, 0xb1));
    v = _mm512_min_ps(v, _mm512_permute_ps(v, 0x4e));
    v = _mm512_min_ps(v, _mm512_permute_ps(v, 0xb1));
    return _mm512_cvtss_f32(v);
}

double gamma(double k, double unit) { return k * unit / (1.0 - k * unit); }

// One call of the screen: the bounds' constants, its scratch memory, and the
// steps a chunk of rows goes through (see the window below).
struct BfloatScreen {
    static constexpr double u = 0x1p-24;
    const ScreenInputs<float>& in;
    const BfloatView& bc;
    const float* rows;
    const std::int64_t n, d, d_pad, n_pad, k_blocks;
    std::int64_t block_centres, worth_keeping;
    double g_tile, g_sum, flush, underflow, limit, c_max;
    HeapArray<std::uint16_t> a;
    HeapArray<RowState> state;
    HeapArray<std::int64_t> leftovers;  // rows for the float32 screen
    std::int64_t n_left = 0, bfloat_rows = 0, candidates = 0, exact_rows = 0;
    alignas(64) float dots[32 * 32];

    // Sized for the rows there are: a batch of a few rows allocates little.
    BfloatScreen(const ScreenInputs<float>& inputs, const float* rows_, std::int64_t m)
        : in(inputs), bc(*in.bfloat), rows(rows_), n(in.n), d(in.d), d_pad(bc.d_pad), n_pad(bc.n_pad),
          k_blocks(d_pad / 32), a((m < kChunkRows ? (m + 31) / 32 * 32 : kChunkRows) * d_pad),
          state(m < kChunkRows ? (m + 31) / 32 * 32 : kChunkRows), leftovers(m) {
        // Centres per pass over a chunk: as many as stay in L2 beside the chunk.
        const std::int64_t fit = (512 * 1024 / (d_pad * 2)) / 32 * 32;
        block_centres = fit > 32 ? fit : 32;
        // An exact sum costs about as much as screening 25 to 30 centres in
        // float32: past this many candidates a row, that screen is cheaper.
        worth_keeping = n / 64 < 4 ? 4 : smaller(n / 64, kMaxCapacity / 2);
        const double dd = static_cast<double>(d);
        g_tile = gamma(static_cast<double>(d_pad) + 2.0, u);
        g_sum = gamma(dd + 2.0, u) * 1.01 + 4.0 * 0x1p-53;
        flush = 4.0 * static_cast<double>(d_pad) * 0x1p-126;
        underflow = 4.0 * (dd + 2.0) * 0x1p-149;
        limit = 0x1.fffffep127 / 16.0;
        c_max = larger(bc.norm_max, bc.hi_max);
    }

    // The chunk's rows in bfloat16, zero rows past `rows_here`, and each
    // row's window.
    void start_chunk(std::int64_t r0, std::int64_t rows_here, std::int64_t rows_pad) {
        const float inf = __builtin_inff();
        for (std::int64_t i = 0; i < rows_pad; ++i) {
            std::uint16_t* ai = a.p + i * d_pad;
            if (i >= rows_here) {
                for (std::int64_t j = 0; j < d_pad; ++j) ai[j] = 0;
                continue;
            }
            double x2, hi2, lo2;
            convert_row(rows + (r0 + i) * d, d, d_pad, ai, x2, hi2, lo2);
            const double xn = root(x2), xh = root(hi2), xl = root(lo2);
            const double s = (larger(xn, xh) + c_max) * (larger(xn, xh) + c_max) * 1.01;
            const double e = 2.02 * (xl * bc.hi_max + xn * bc.lo_max + g_tile * xh * bc.hi_max) +
                             2.0 * flush + 0x1p-40 * s;
            const double w = (2.0 * (e + 4.0 * u * s) + 2.0 * g_sum * s + 4.0 * underflow) * 1.01 +
                             16.0 * u * s;
            RowState& st = state.p[i];
            st.min = inf;
            float wf = static_cast<float>(w);
            if (static_cast<double>(wf) < w) wf = __builtin_nextafterf(wf, inf);
            st.window = wf;
            st.count = 0;
            st.overflow = false;
            // Also true for a NaN or infinite coordinate: those rows,
            // and rows whose bounds could overflow, take the exact scan.
            st.off = !(s <= limit) || !(w <= limit);
        }
    }

    // Every row of the chunk against every centre, a block of centres that
    // stays in L2 at a time.
    void screen_chunk(std::int64_t rows_here, std::int64_t rows_pad) {
        for (std::int64_t c0 = 0; c0 < n_pad; c0 += block_centres) {
            const std::int64_t c1 = smaller(n_pad, c0 + block_centres);
            for (std::int64_t rt = 0; rt < rows_pad; rt += 32) {
                for (std::int64_t cc = c0; cc < c1; cc += 32) screen_tile(rt, cc, rows_here);
            }
        }
    }

    // 32 rows from rt against 32 centres from cc: scores, and the
    // candidates they keep.
    void screen_tile(std::int64_t rt, std::int64_t cc, std::int64_t rows_here) {
        const std::uint16_t* b0 = bc.packed + (cc / 16) * k_blocks * 512;
        block_dots(a.p + rt * d_pad, d_pad * 2, b0, b0 + k_blocks * 512, k_blocks, dots);
        const __m512 n0 = _mm512_loadu_ps(bc.norm2 + cc);
        const __m512 n1 = _mm512_loadu_ps(bc.norm2 + cc + 16);
        const __m512 two = _mm512_set1_ps(2.0f);
        const __m512i idx0 = _mm512_add_epi32(
            _mm512_set1_epi32(static_cast<int>(cc)),
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512i idx1 = _mm512_add_epi32(idx0, _mm512_set1_epi32(16));
        const std::int64_t live = smaller(32, rows_here - rt);
        for (std::int64_t i = 0; i < live; ++i) {
            RowState& st = state.p[rt + i];
            if (st.off) continue;
            const __m512 s0 = _mm512_fnmadd_ps(two, _mm512_load_ps(dots + i * 32), n0);
            const __m512 s1 = _mm512_fnmadd_ps(two, _mm512_load_ps(dots + i * 32 + 16), n1);
            const float low = lane_min(_mm512_min_ps(s0, s1));
            if (low < st.min) st.min = low;
            // Against the best so far: never below the final
            // best, so the final window is always covered.
            const __m512 t = _mm512_set1_ps(st.min + st.window);
            const __mmask16 k0 = _mm512_cmp_ps_mask(s0, t, _CMP_LE_OQ);
            const __mmask16 k1 = _mm512_cmp_ps_mask(s1, t, _CMP_LE_OQ);
            if ((k0 | k1) == 0) continue;
            const int add = __builtin_popcount(k0) + __builtin_popcount(k1);
            if (st.count + add > kMaxCapacity && !make_room(st, add)) continue;
            _mm512_mask_compressstoreu_epi32(st.cand + st.count, k0, idx0);
            _mm512_mask_compressstoreu_ps(st.score + st.count, k0, s0);
            st.count += __builtin_popcount(k0);
            _mm512_mask_compressstoreu_epi32(st.cand + st.count, k1, idx1);
            _mm512_mask_compressstoreu_ps(st.score + st.count, k1, s1);
            st.count += __builtin_popcount(k1);
        }
    }

    // Drops what later, better scores have ruled out; false (and the row
    // sent to the float32 screen) when `add` more still do not fit.
    static bool make_room(RowState& st, int add) {
        const float t_now = st.min + st.window;
        int kept_now = 0;
        for (int q = 0; q < st.count; ++q) {
            if (st.score[q] <= t_now) {
                st.cand[kept_now] = st.cand[q];
                st.score[kept_now++] = st.score[q];
            }
        }
        st.count = kept_now;
        if (st.count + add > kMaxCapacity) {
            st.off = st.overflow = true;
            return false;
        }
        return true;
    }

    // Each row's answer: its candidates' exact sums, or the exact scan, or
    // a place among the rows for the float32 screen. True when the window
    // is too wide for this data: the float32 screen is cheaper than this
    // many exact sums, for the rest of the batch.
    bool answer_chunk(std::int64_t r0, std::int64_t rows_here, NearestClusterT<float>* out) {
        std::int64_t overflowed = 0, kept = 0;
        for (std::int64_t i = 0; i < rows_here; ++i) {
            RowState& st = state.p[i];
            const std::int64_t r = r0 + i;
            const float* x = rows + r * d;
            if (st.overflow) {
                leftovers.p[n_left++] = r;
                ++overflowed;
                continue;
            }
            if (st.off) {
                kernels::nearest_rows_avx512(in.panels, n, d, x, 1, out + r);
                ++exact_rows;
                continue;
            }
            kept += answer_row(st, x, out[r]);
            ++bfloat_rows;
        }
        candidates += kept;
        const std::int64_t screened = rows_here - overflowed;
        return overflowed * 4 > rows_here || kept > worth_keeping * screened;
    }

    // The exact sums of a row's candidates in the final window, compared in
    // index order; the number of them.
    int answer_row(RowState& st, const float* x, NearestClusterT<float>& out) const {
        // Candidates are in index order; keep those in the final window.
        const float t = st.min + st.window;
        int live = 0;
        for (int k = 0; k < st.count; ++k) {
            if (st.score[k] <= t) st.cand[live++] = st.cand[k];
        }
        float sums[kMaxCapacity];
        int k = 0;
        for (; k + 4 <= live; k += 4) {
            const float* c[4];
            for (int q = 0; q < 4; ++q) c[q] = bc.centres + st.cand[k + q] * d;
            exact_sums<4>(x, c, d, sums + k);
        }
        for (; k < live; ++k) {
            const float* c[1] = {bc.centres + st.cand[k] * d};
            exact_sums<1>(x, c, d, sums + k);
        }
        float best_sq = sums[0];
        std::int32_t best = st.cand[0];
        for (k = 1; k < live; ++k) {
            if (best_sq > sums[k]) {
                best_sq = sums[k];
                best = st.cand[k];
            }
        }
        out = {best, __builtin_sqrtf(best_sq)};
        return live;
    }
};

}  // namespace

namespace kernels {

// With u = 2^-24 and g(k) = k u / (1 - k u), for a row x and a centre c,
// h = bf16(x), l = x - h (likewise for c), and D the tile's dot product of
// the rounded forms (float sums, inputs and results below 2^-126 flushed):
//   |x.c - D| <= |x_l||c_h| + |x||c_l| + g(d + 2)|x_h||c_h| + 2 d 2^-126.
// The score cn2(c) - 2D, cn2 = |c|^2 rounded to float, takes two more
// roundings, each within u S, S = (max(|x|, |x_h|) + max |c|, |c_h|)^2. So
// the true squared distance is xn2 + score(c) within E + 4uS, E twice the
// first bound with every |c| term at its largest over the centres. The exact
// scan's float sums lie within a factor 1 -/+ g(d + 2) of the truth (plus
// underflow), so the centre it picks has a score within
//   W = 2 (E + 4uS) + 2 g(d + 2) S + underflow terms
// of the best score: the window. Everything is widened a little more for
// the rounding of the bound arithmetic itself.
#define NORVANE_CONCAT2(a, b) a##b
#define NORVANE_CONCAT(a, b) NORVANE_CONCAT2(a, b)

void NORVANE_CONCAT(nearest_rows_screened_, NORVANE_LEVEL)(const ScreenInputs<float>& in, const float* rows,
                                                           std::int64_t m, NearestClusterT<float>* out,
                                                           ScreenStats* stats) {
    if (in.bfloat == nullptr) {
        nearest_rows_screened_avx512(in, rows, m, out, stats);
        return;
    }
    BfloatScreen screen(in, rows, m);
    std::int64_t r0 = 0;
    {
        [[maybe_unused]] Engine engine;  // tile state, for the tile engine
        for (; r0 < m; r0 += kChunkRows) {
            const std::int64_t rows_here = smaller(kChunkRows, m - r0);
            const std::int64_t rows_pad = (rows_here + 31) / 32 * 32;
            screen.start_chunk(r0, rows_here, rows_pad);
            screen.screen_chunk(rows_here, rows_pad);
            if (screen.answer_chunk(r0, rows_here, out)) {
                r0 += kChunkRows;
                break;
            }
        }
    }
    const std::int64_t n_left = screen.n_left, d = in.d;
    const std::int64_t* leftovers = screen.leftovers.p;
    if (stats) {
        stats->rows += screen.bfloat_rows + screen.exact_rows;
        stats->bfloat_rows += screen.bfloat_rows;
        stats->candidates += screen.candidates;
        stats->exact_rows += screen.exact_rows;
    }
    if (n_left > 0) {
        HeapArray<float> buf(n_left * d);
        HeapArray<NearestClusterT<float>> got(n_left);
        for (std::int64_t i = 0; i < n_left; ++i) {
            for (std::int64_t j = 0; j < d; ++j) buf.p[i * d + j] = rows[leftovers[i] * d + j];
        }
        nearest_rows_screened_avx512(in, buf.p, n_left, got.p, stats);
        for (std::int64_t i = 0; i < n_left; ++i) out[leftovers[i]] = got.p[i];
    }
    if (r0 < m) nearest_rows_screened_avx512(in, rows + r0 * d, m - r0, out + r0, stats);
}

}  // namespace kernels
}  // namespace norvane
