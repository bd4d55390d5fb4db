/*
 * Checks the routing core bottom up: message formatting, the profile record, nearest-centre
 * search, model scoring, the typed router and the wrapper over both precisions. The search tests
 * carry the most weight: a plain scalar loop gives the expected answer, and the backend must match
 * its cluster and the bits of its distance at the SIMD levels the machine supports. Scorer and
 * router tests instead use small profiles whose scores can be worked out by hand. The SIMD level
 * and the thread's floating-point mode are state that outlives a test, so code that changes either
 * must put it back. Random data comes from fixed seeds, so a failure repeats on the same build.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "CpuClusterBackendT.hpp"
#include "ModelScorer.hpp"
#include "RouterT.hpp"
#include "RouterWrapper.hpp"
#include "SimdLevel.hpp"
#include "format_message.hpp"
#include "test_support.hpp"

using namespace norvane;
using norvane::test::model;
using norvane::test::profile;

// Runs f and returns the text of the E it throws, so a test can compare whole messages. Types
// derived from E match too, but an unrelated exception escapes and fails the test. If nothing is
// thrown, a failure is recorded and an empty string returned, so the caller's comparison still
// runs.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception of the expected type";
    return {};
}

// Carries no state; it exists so that a TYPED_TEST body is compiled and run once with TypeParam as
// float and once as double.
template <class T>
class Precision : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Precision, Precisions);

// ---------------------------------------------------------------- messages

TEST(FormatMessage, FillsPlaceholdersInOrder) {
    EXPECT_EQ(format_message("dimension mismatch: {} vs {}", 768, std::uint64_t{512}),
              "dimension mismatch: 768 vs 512");
    EXPECT_EQ(format_message("'{}' has {}", std::string("acme/m1"), -3), "'acme/m1' has -3");
    EXPECT_EQ(format_message("no placeholders"), "no placeholders");
}

TEST(FormatMessage, FloatsUseShortestFormOfTheirOwnWidth) {
    const std::pair<float, const char*> cases[] = {
        {1.5f, "1.5"}, {-0.5f, "-0.5"}, {-100000.0f, "-1e+05"}, {1.1f, "1.1"},
        {0.1f, "0.1"}, {3.0f, "3"},     {1e-7f, "1e-07"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_message("{}", value), text);
    EXPECT_EQ(format_message("{}", 1.1), "1.1");
    // Widening 1.1f to double keeps the float's rounding error, so the shortest text that reads
    // back as that double needs 16 digits. The two widths therefore must not share one conversion.
    EXPECT_EQ(format_message("{}", static_cast<double>(1.1f)), "1.100000023841858");
}

// ------------------------------------------------------------------ record

TEST(RouterProfile, DefaultsMatchTheDocumentedValues) {
    RouterProfile p;
    EXPECT_TRUE(p.is_float32());
    EXPECT_FALSE(p.is_float64());
    EXPECT_EQ(p.metadata.dtype, "float32");
    EXPECT_EQ(p.metadata.n_clusters, 0);
    EXPECT_TRUE(p.models.empty());
    const auto& m = std::get<0>(p.cluster_centers);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);
    const auto& c = p.metadata.clustering;
    EXPECT_EQ(c.max_iter, 300);
    EXPECT_EQ(c.random_state, 42);
    EXPECT_EQ(c.n_init, 10);
    EXPECT_EQ(c.algorithm, "lloyd");
    EXPECT_EQ(c.normalization_strategy, "l2");
    const auto& r = p.metadata.routing;
    EXPECT_EQ(r.lambda_min, 0.0f);
    EXPECT_EQ(r.lambda_max, 2.0f);
    EXPECT_EQ(r.default_cost_preference, 0.5f);
    EXPECT_EQ(r.max_alternatives, 5);
}

TEST(RouterProfile, PrecisionFollowsTheMatrixNotTheDtypeText) {
    auto p = profile<float>(1, 2, {1, 2}, {});
    // The text is made to disagree with the matrix on purpose: the stored element type decides the
    // precision, and dtype is a mere label.
    p.metadata.dtype = "float64";
    EXPECT_TRUE(p.is_float32());
    EXPECT_FALSE(p.is_float64());
}

TEST(RouterProfile, CopyIsIndependentOfItsSource) {
    // The source lives on the heap so that reset() really destroys it before the copy is read;
    // storage shared by the two would then be dangling.
    auto src = std::make_unique<RouterProfile>(
        profile<double>(2, 2, {1, 2, 3, 4}, {model("acme", "m1", {0.1f, 0.2f}, 1, 2)}));
    const RouterProfile copy = *src;
    src.reset();
    const auto& m = std::get<1>(copy.cluster_centers);
    EXPECT_EQ(m.rows, 2);
    EXPECT_EQ(m.data[3], 4.0);
    EXPECT_EQ(copy.models.at(0).id, "acme/m1");
    EXPECT_EQ(copy.metadata.embedding_model, "test-embedder");
}

// The moved-from matrix is read on purpose, since its emptied state is part of what is promised.
// For the huge size, the element count 2^62 still fits in 64 bits; multiplying by 8 bytes gives
// 2^65, which wraps to 0, so an unchecked product would ask for an empty buffer.
TEST(CenterMatrix, MoveEmptiesTheSourceAndHugeSizesFailCleanly) {
    auto a = test::matrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
    CenterMatrixT<float> b = std::move(a);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.rows, 0);
    EXPECT_EQ(b.data[5], 6.0f);
    // 2^31 x 2^31 doubles do not fit in 64-bit bytes.
    EXPECT_THROW(CenterMatrixT<double>(std::int64_t{1} << 31, std::int64_t{1} << 31),
                 std::bad_alloc);
}

// ----------------------------------------------------------------- backend

// Naive row-major reference: each squared distance summed in index order.
template <class T>
NearestClusterT<T> reference_nearest(const std::vector<T>& rows, std::int64_t n, std::int64_t d,
                                     const T* x) {
    std::vector<T> s(n);
    for (std::int64_t c = 0; c < n; ++c) {
        T sum = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            // The subtraction is centre minus row, in that order, because under directed rounding
            // the opposite order can give a different magnitude and so a different square.
            const T diff = rows[c * d + j] - x[j];
            sum += diff * diff;
        }
        s[c] = sum;
    }
    std::int64_t b = 0;
    for (std::int64_t c = 0; c < n; ++c) {
        // The strict comparison carries two rules. Equal sums keep the lower index, and a
        // comparison with NaN is false, so a NaN sum cannot displace the best and a NaN at index 0
        // cannot be displaced. Sums {NaN, 5, 0} therefore answer 0, while {5, NaN, 0} answer 2.
        if (s[b] > s[c]) b = c;
    }
    // The root is taken of the winner alone; comparing squared sums gives the order without
    // rounding a root for each centre.
    return {static_cast<std::int32_t>(b), std::sqrt(s[b])};
}

// Builds a fresh backend for the call, so no centres from an earlier case can influence the
// answer.
template <class T>
NearestClusterT<T> nearest(const std::vector<T>& rows, std::int32_t n, std::int32_t d,
                           const std::vector<T>& x) {
    CpuClusterBackendT<T> backend;
    backend.load_centers(rows.data(), n, d);
    return backend.find_nearest(x.data(), d);
}

TYPED_TEST(Precision, BackendAnswersTheDocumentedCases) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        std::vector<T> centers;
        std::int32_t n, d;
        std::vector<T> x;
        std::int32_t id;
        T distance;
    };
    // Each row gives centres, n, d, the query, then the expected id and distance. For the query
    // {6, 8}, centre 1 at {3, 4} is off by 3 and 4, giving 5, against 10 for the origin. In the
    // last row the offsets 6 and -2 give 36 + 4 = 40 before the root.
    const Case cases[] = {
        {{0, 0, 3, 4}, 2, 2, {3, 4}, 1, 0},
        {{0, 0, 3, 4}, 2, 2, {0, 0}, 0, 0},
        {{0, 0, 3, 4}, 2, 2, {6, 8}, 1, 5},
        {{9, 9, 1, 1, 1, 1}, 3, 2, {1, 1}, 1, 0},  // tie: lower index
        {{5, 5}, 1, 2, {-1, 7}, 0, static_cast<T>(std::sqrt(T(40)))},
    };
    for (const auto& c : cases) {
        const auto got = nearest(c.centers, c.n, c.d, c.x);
        EXPECT_EQ(got.cluster_id, c.id);
        EXPECT_EQ(got.distance, c.distance);
    }
    // One NaN coordinate makes the distance to both centres NaN, so no comparison succeeds and
    // centre 0 stays, with a NaN distance reported rather than an error.
    const auto with_nan = nearest<T>({0, 0, 3, 4}, 2, 2, {nan, 1});
    EXPECT_EQ(with_nan.cluster_id, 0);
    EXPECT_TRUE(std::isnan(with_nan.distance));
    // A NaN centre never replaces the best, not even at index 0's expense.
    const auto nan_centre = nearest<T>({nan, 0, 3, 4, 1, 1}, 3, 2, {1, 1});
    // Centre 2 is an exact hit here, yet it loses: the best so far is NaN, and NaN > 0 is false.
    EXPECT_EQ(nan_centre.cluster_id, 0);
    const auto nan_later = nearest<T>({3, 4, nan, 0, 1, 1}, 3, 2, {1, 1});
    EXPECT_EQ(nan_later.cluster_id, 2);
}

TYPED_TEST(Precision, BackendAnswersMinusOneWhenEmptyOrAskedAnotherDimension) {
    using T = TypeParam;
    CpuClusterBackendT<T> backend;
    const T x[3] = {1, 2, 3};
    // Nothing is loaded yet, so even a request for dimension 0 has no centre to name and gets the
    // id -1.
    EXPECT_EQ(backend.find_nearest(x, 0).cluster_id, -1);
    EXPECT_EQ(backend.get_n_clusters(), 0);
    const T centers[6] = {1, 2, 3, 4, 5, 6};
    backend.load_centers(centers, 2, 3);
    EXPECT_EQ(backend.get_n_clusters(), 2);
    EXPECT_EQ(backend.get_dim(), 3);
    EXPECT_FALSE(backend.is_accelerated());
    // At this layer a wrong dimension yields the id -1 with distance 0 instead of an exception. A
    // caller must test the id, since a distance of 0 also means an exact hit.
    const auto wrong = backend.find_nearest(x, 2);
    EXPECT_EQ(wrong.cluster_id, -1);
    EXPECT_EQ(wrong.distance, T(0));
    EXPECT_EQ(backend.find_nearest(x, 3).cluster_id, 0);
    // Reloading replaces the centres.
    const T other[3] = {1, 2, 3};
    // The second load is smaller than the first, so a centre left over from the earlier load would
    // show in the count.
    backend.load_centers(other, 1, 3);
    EXPECT_EQ(backend.get_n_clusters(), 1);
    EXPECT_EQ(backend.find_nearest(x, 3).distance, T(0));
}

// Restores the automatically chosen level when a test forced another.
struct ForcedLevel {
    // Initialised before the constructor body runs, so it holds the level in force before the
    // change, and nested scopes unwind in the right order.
    SimdLevel saved = active_simd_level();
    // Forcing an unsupported level throws, so callers ask simd_level_supported first.
    explicit ForcedLevel(SimdLevel level) { force_simd_level(level); }
    ~ForcedLevel() { force_simd_level(saved); }
};

// Inputs where screening cannot decide or must fall back: every centre equal
// (more candidates than it keeps), values near the top of the range, and
// subnormals, where rounding errors are absolute rather than relative.
TYPED_TEST(Precision, ScreenedBatchesMatchTheReferenceOnExtremeValues) {
    using T = TypeParam;
    // A quarter of the maximum keeps differences finite, but their squares overflow. In the "huge"
    // case each sum becomes infinite, so all centres tie and the lower-index rule must pick centre
    // 0.
    const T big = std::numeric_limits<T>::max() / 4;
    // The smallest positive value; small multiples of it square to exactly 0. In the "subnormal"
    // case all distances are thus 0, and centre 0 must win the tie.
    const T sub = std::numeric_limits<T>::denorm_min();
    auto noise = [](std::int64_t a, std::int64_t b) {  // deterministic, in [-1, 1)
        const auto h = static_cast<std::uint32_t>((a * 2654435761u) ^ (b * 40503u + 977));
        // The product wraps in 32 bits, and the shift leaves 24 of them. Dividing by 2^23 gives a
        // value in [0, 2), and subtracting 1 moves it to [-1, 1); the largest result is 1 - 2^-23.
        return static_cast<T>(static_cast<double>((h * 2246822519u) >> 8) / double(1 << 23) - 1.0);
    };
    struct Case {
        const char* what;
        std::function<T(std::int64_t c, std::int64_t j)> centre;
        std::function<T(std::int64_t r, std::int64_t j)> row;
    };
    // In "subnormal beside normal" the row reuses centre r's values in the even coordinates, and
    // the odd ones differ by amounts whose squares vanish. Row 4 is therefore at distance 0 from
    // centre 4, whereas with n 13 the rows from 13 on have no such partner.
    const Case cases[] = {
        {"all centres equal", [](auto, auto) { return T(0.5); },
         [](auto r, auto j) { return T(0.25) * static_cast<T>((r + j) % 3); }},
        {"huge", [&](auto c, auto j) { return (c + j) % 2 ? big : -big; },
         [&](auto r, auto j) { return (r + j) % 3 ? big / 2 : -big; }},
        {"subnormal", [&](auto c, auto j) { return sub * static_cast<T>((c * 7 + j) % 5); },
         [&](auto r, auto j) { return sub * static_cast<T>((r + 2 * j) % 4); }},
        {"mixed scale", [&](auto c, auto j) { return c % 2 ? T(1e-30) * static_cast<T>(c + j) : T(c % 7); },
         [](auto r, auto j) { return static_cast<T>((r * 3 + j) % 5) * T(1e-30); }},
        // Subnormal coordinates in rows and centres of ordinary size: a
        // screen that scales its inputs must still bound what it drops.
        {"subnormal beside normal", [&](auto c, auto j) { return j % 2 ? sub * static_cast<T>(c % 5) : T(0.5) * noise(c, j); },
         [&](auto r, auto j) { return j % 2 ? sub * static_cast<T>(r % 4) : T(0.5) * noise(r % 300, j); }},
        // Far from the origin but close together: |x|^2 + |c|^2 - 2 x.c
        // cancels, so the screen's estimate alone cannot order the centres.
        {"offset 10", [&](auto c, auto j) { return T(10) + T(1e-2) * noise(c, j); },
         [&](auto r, auto j) { return T(10) + T(1e-2) * noise(r + 1000, j); }},
        {"offset 1000", [&](auto c, auto j) { return T(1000) + T(1e-3) * noise(c, j); },
         [&](auto r, auto j) { return T(1000) + T(1e-3) * noise(r + 1000, j); }},
    };
    const std::int64_t d = 6, m = 24;
    for (SimdLevel level : kAllSimdLevels) {
        // Skipped rather than failed, because the machine running the tests may lack the
        // instructions and forcing the level would throw.
        if (!simd_level_supported(level)) continue;
        ForcedLevel forced(level);
        for (const std::int64_t n : {300, 40, 13})  // one lane per centre, and per row (integers, floats)
        for (const auto& c : cases) {
            std::vector<T> centers(n * d), rows(m * d);
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < d; ++j) centers[i * d + j] = c.centre(i, j);
            for (std::int64_t r = 0; r < m; ++r)
                for (std::int64_t j = 0; j < d; ++j) rows[r * d + j] = c.row(r, j);
            CpuClusterBackendT<T> backend;
            backend.load_centers(centers.data(), n, d);
            std::vector<NearestClusterT<T>> got(m);
            backend.find_nearest_batch(rows.data(), m, d, got.data());
            for (std::int64_t r = 0; r < m; ++r) {
                // The expected value comes from the scalar loop, which the forced level does not
                // affect.
                const auto want = reference_nearest(centers, n, d, rows.data() + r * d);
                EXPECT_EQ(got[r].cluster_id, want.cluster_id) << c.what << " n " << n << " row " << r;
                // Compares bytes, not values: == would reject two equal NaNs and accept -0 for +0.
                // The id has its own check, so only the distance field is compared.
                EXPECT_EQ(std::memcmp(&got[r].distance, &want.distance, sizeof(T)), 0) << c.what << " n " << n;
            }
        }
    }
}

TEST(SimdLevel, DispatchIsReportedAndForcible) {
    EXPECT_TRUE(simd_level_supported(SimdLevel::scalar));
    EXPECT_TRUE(simd_level_supported(active_simd_level()));
    for (SimdLevel level : kAllSimdLevels) {
        if (!simd_level_supported(level)) {
            // A refused level must throw rather than fall back quietly, or the tests that force a
            // level would pass without exercising it.
            EXPECT_THROW(force_simd_level(level), std::invalid_argument);
            continue;
        }
        ForcedLevel forced(level);
        EXPECT_EQ(active_simd_level(), level) << simd_level_name(level);
    }
}

// Random data with the cases that break a careless kernel planted in it:
// exact hits, a duplicated nearest centre, infinities and NaN.
template <class T>
struct ScanCase {
    // n centres of d coordinates each; centers is stored row-major as n x d.
    std::int32_t n, d;
    std::vector<T> centers;
    std::vector<T> rows;  // m x d
    std::int64_t m;
};

// Fills centres and rows with normal noise, then overwrites chosen ones. The sequence of
// std::normal_distribution differs between standard libraries, so tests may rely on the planted
// relations but not on particular values.
template <class T>
ScanCase<T> scan_case(std::int32_t n, std::int32_t d, std::int64_t m, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    // The initialisers follow the field order, with m last. Casting before the multiplication
    // makes the size a 64-bit product instead of a 32-bit one.
    ScanCase<T> c{n, d, std::vector<T>(static_cast<std::size_t>(n) * d),
                  std::vector<T>(static_cast<std::size_t>(m) * d), m};
    for (auto& v : c.centers) v = static_cast<T>(normal(rng));
    for (auto& v : c.rows) v = static_cast<T>(normal(rng));
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // The last centre becomes a copy of centre 1. A row equal to both must answer 1, the lower
    // index, unless centre 0 is NaN.
    if (n > 2) std::copy_n(c.centers.begin() + d, d, c.centers.begin() + (n - 1) * d);
    if (n > 3) c.centers[2 * d] = nan;       // a NaN centre
    // A finite row is infinitely far from this centre. A row that was copied from it gives inf -
    // inf, which is NaN, so both outcomes can arise.
    if (n > 4) c.centers[3 * d + d / 2] = inf;
    if (n % 3 == 0) c.centers[0] = nan;      // centre 0 stays the answer for every row
    if (n > 10) {  // a near-tie: centre 5 is centre 1 moved by one step in one coordinate
        // More than 10 centres guarantee that centre 5 is neither the duplicate at the end nor one
        // of the NaN and infinity centres.
        std::copy_n(c.centers.begin() + d, d, c.centers.begin() + 5 * d);
        c.centers[5 * d] = std::nextafter(c.centers[5 * d], inf);
    }
    // Rows are planted after the centres because cases 1, 2 and 5 copy from the finished centres,
    // special values included.
    for (std::int64_t r = 0; r < m; ++r) {
        T* row = c.rows.data() + r * d;
        switch (r % 6) {
            // An exact hit on centre 7r mod n: with n 40, row 7 copies centre 49 mod 40 = 9. Rows
            // thus land on scattered centres rather than on the first few.
            case 1: std::copy_n(c.centers.begin() + ((r * 7) % n) * d, d, row); break;
            case 2: if (n > 2) std::copy_n(c.centers.begin() + d, d, row); break;  // tie
            // A NaN coordinate spoils the distance to every centre, so the answer is centre 0.
            case 3: row[d - 1] = nan; break;
            // Each distance becomes infinite or NaN, and neither beats the value at centre 0, so
            // the answer is centre 0 again.
            case 4: row[0] = -inf; break;
            case 5: if (n > 10) {  // halfway between the near-tied centres 1 and 5
                std::copy_n(c.centers.begin() + d, d, row);
                // The two values are adjacent in T, so their midpoint cannot be represented. The
                // sum rounds to one of them, and the rounding mode in force decides which: upward
                // gives centre 5's value, downward centre 1's.
                row[0] = c.centers[d] + (c.centers[5 * d] - c.centers[d]) / 2;
            } break;
            default: break;
        }
    }
    return c;
}

// Works in the rounding mode its caller has set; the parameter appears in the failure text only.
// The data are generated under that mode as well.
template <class T>
void every_level_is_bit_identical_to_the_reference(int mode) {
    // Each entry is n, d, m. Many sizes lie just below or above a power of two, such as 15, 17, 63
    // and 65, so vector loops run with leftovers as well as without.
    const std::tuple<std::int32_t, std::int32_t, std::int64_t> shapes[] = {
        {1, 1, 1},    {1, 17, 3},  {3, 5, 7},    {7, 384, 2},  {15, 3, 13}, {17, 9, 1},
        {31, 33, 6},  {33, 2, 12}, {63, 65, 5},  {64, 8, 4},   {65, 7, 19}, {129, 33, 7},
        {300, 65, 3}, {1000, 31, 2}, {40, 11, 300},
        // batches large enough for the screened path
        {128, 1, 8}, {129, 7, 64}, {300, 65, 40}, {1000, 31, 20}, {500, 3, 300}, {257, 400, 9},
    };
    for (SimdLevel level : kAllSimdLevels) {
        if (!simd_level_supported(level)) continue;
        ForcedLevel forced(level);
        for (const auto& [n, d, m] : shapes) {
            // The seed depends on the shape alone, so within one rounding mode all levels see
            // identical data and a failure can be pinned on the level.
            const auto c = scan_case<T>(n, d, m, 17 * n + d);
            CpuClusterBackendT<T> backend;
            backend.load_centers(c.centers.data(), n, d);
            std::vector<NearestClusterT<T>> batch(m);
            backend.find_nearest_batch(c.rows.data(), m, d, batch.data());
            for (std::int64_t r = 0; r < m; ++r) {
                const T* x = c.rows.data() + r * d;
                const auto want = reference_nearest(c.centers, n, d, x);
                // The row also goes through the single-row call. Both answers are held to the same
                // reference, which ties the two paths to each other as well.
                const auto one = backend.find_nearest(x, d);
                const std::string where = std::string(simd_level_name(level)) + " mode " +
                                          std::to_string(mode) + " " + std::to_string(n) + "x" + std::to_string(d) +
                                          " row " + std::to_string(r);
                for (const auto& got : {one, batch[r]}) {
                    EXPECT_EQ(got.cluster_id, want.cluster_id) << where;
                    EXPECT_EQ(std::memcmp(&got.distance, &want.distance, sizeof(T)), 0) << where;
                }
            }
        }
    }
}

// In every rounding mode: another library in the process may set one, and
// x - c and c - x differ under upward and downward rounding.
TYPED_TEST(Precision, EveryLevelIsBitIdenticalToTheReference) {
    for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD}) {
        // ASSERT leaves the test if the platform refuses the mode; otherwise the loop would test
        // the default mode again under another name.
        ASSERT_EQ(std::fesetround(mode), 0);
        every_level_is_bit_identical_to_the_reference<TypeParam>(mode);
        // Resets the mode before the next pass and for later tests on this thread. The checks in
        // the helper are non-fatal, so a mismatch does not skip this line.
        std::fesetround(FE_TONEAREST);
    }
}

// Data shaped like real embeddings (unit rows in a cone around their nearest
// centre, centres shorter than 1), and the inputs that make a cheap screen
// keep many centres: near-ties one ulp apart, and centres that agree to more
// digits than the screen carries. Every level answers as the reference does;
// the bfloat16 screen takes the rows it can narrow and hands on the others.
template <class T>
void screened_families_match_the_reference(std::int64_t n) {
    const std::int64_t d = 97, m = 300;  // odd sizes, more rows than one chunk (256)
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    // Scales a vector to the given length. It takes a copy, so the argument stays as it was: {3,
    // 4} with length 1 has s = 25 and becomes {0.6, 0.8}. A zero vector would divide by zero, so
    // it must not be passed.
    auto unit = [&](std::vector<double> v, double length) {
        double s = 0;
        for (double x : v) s += x * x;
        for (double& x : v) x *= length / std::sqrt(s);
        return v;
    };
    std::vector<double> axis(d);
    for (auto& v : axis) v = normal(rng);
    axis = unit(axis, 1.0);
    std::vector<std::vector<double>> centre(n);
    for (auto& c : centre) {
        c.resize(d);
        // Dividing by the root of d makes the whole noise vector about 0.5 long whatever the
        // dimension, so centres form a cone around the unit axis.
        for (std::int64_t j = 0; j < d; ++j) c[j] = axis[j] + 0.5 * normal(rng) / std::sqrt(double(d));
        // The comparison yields 0 or 1, so the centre is scaled to length 0.6 or 0.9, with even
        // odds.
        c = unit(c, 0.6 + 0.3 * (normal(rng) > 0));
    }
    struct Case {
        const char* what;
        std::vector<T> centres, rows;
        bool narrow;  // whether the bfloat16 screen should take every row
    };
    std::vector<Case> cases;
    {
        Case c{"clustered", {}, {}, true};
        for (const auto& v : centre) c.centres.insert(c.centres.end(), v.begin(), v.end());
        for (std::int64_t r = 0; r < m; ++r) {
            // Takes a copy because the noise is added in place; the centre itself must stay
            // unchanged for later rows.
            std::vector<double> x = centre[(r * 37) % n];
            for (auto& v : x) v += 0.3 * normal(rng) / std::sqrt(double(d));
            x = unit(x, 1.0);
            // The noise and the scaling are done in double, and values are converted to T as they
            // are inserted. Both precisions thus start from the same double values.
            c.rows.insert(c.rows.end(), x.begin(), x.end());
        }
        cases.push_back(std::move(c));
    }
    {
        // Copies the centres of the clustered case, so that case has to be pushed first. The two
        // cases after this one also read from cases[0].
        Case c{"one ulp apart", cases[0].centres, {}, true};
        // Works on the pairs (0, 1), (2, 3) and so on. With an odd n the last centre has no
        // partner and keeps its clustered value.
        for (std::int64_t i = 0; i + 1 < n; i += 2) {  // centre i+1 = centre i, one step away in one place
            std::copy_n(c.centres.begin() + i * d, d, c.centres.begin() + (i + 1) * d);
            T& v = c.centres[(i + 1) * d + i % d];
            // The coordinates are below 1 in magnitude, so stepping towards 2 always moves to the
            // next larger value.
            v = std::nextafter(v, T(2));
        }
        for (std::int64_t r = 0; r < m; ++r) {
            // With an odd n, i is even and names the first centre of a pair. For n 5, i runs 0, 2,
            // 0, 2, and so on.
            const std::int64_t i = (r * 2) % (n - 1);
            c.rows.insert(c.rows.end(), c.centres.begin() + i * d, c.centres.begin() + (i + 1) * d);
            // The nudge repeats the one that made centre i + 1, so for even i an odd row equals
            // that partner exactly and an even row equals centre i. For n 5, row 0 is centre 0 and
            // row 1 is centre 3, each with a rival one step away.
            if (r % 2) c.rows[r * d + i % d] = std::nextafter(c.rows[r * d + i % d], T(2));
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"agree beyond the screen", {}, cases[0].rows, false};
        // Near 1000 a bfloat16 value moves in steps of 4, so offsets of under 0.001 vanish and all
        // centres narrow to the same number. A float there moves in steps of about 0.00006, so the
        // exact scan can still tell centres apart.
        for (std::int64_t i = 0; i < n * d; ++i) c.centres.push_back(T(1000) + T(1e-3) * cases[0].centres[i]);
        for (auto& v : c.rows) v = T(1000) + T(1e-3) * v;
        cases.push_back(std::move(c));
    }
    {
        Case c{"non-finite rows", cases[0].centres, cases[0].rows, false};
        // Every fifth row gets one bad value, alternating between -infinity (row 0) and NaN (row
        // 5), at a position that shifts with r. The rest stay finite.
        for (std::int64_t r = 0; r < m; r += 5) c.rows[r * d + r % d] = r % 2 ? NAN : -INFINITY;
        cases.push_back(std::move(c));
    }
    for (SimdLevel level : kAllSimdLevels) {
        // Scalar is left out because the path counts below are asserted for the vector levels; its
        // answers are compared with the reference in the tests above.
        if (!simd_level_supported(level) || level == SimdLevel::scalar) continue;
        ForcedLevel forced(level);
        for (const auto& c : cases) {
            CpuClusterBackendT<T> backend;
            backend.load_centers(c.centres.data(), n, d);
            std::vector<NearestClusterT<T>> got(m);
            // Fresh for each case, so the counts describe a single batch.
            ScreenStats stats;
            backend.nearest_batch(c.rows.data(), m, d, got.data(), &stats);
            const std::string where = std::string(simd_level_name(level)) + " " + c.what + " n " + std::to_string(n);
            for (std::int64_t r = 0; r < m; ++r) {
                const auto want = reference_nearest(c.centres, n, d, c.rows.data() + r * d);
                EXPECT_EQ(got[r].cluster_id, want.cluster_id) << where << " row " << r;
                EXPECT_EQ(std::memcmp(&got[r].distance, &want.distance, sizeof(T)), 0) << where << " row " << r;
            }
            EXPECT_EQ(stats.rows, m) << where;
            // The expected path is derived from the same conditions of type, level and centre
            // count that the counts are meant to follow. A change to a threshold moves the
            // expectation with it.
            const bool bfloat = std::is_same_v<T, float> && screens_in_bfloat16(level) &&
                                n >= CpuClusterBackendT<T>::kScreenMinCenters;
            const bool int16 = std::is_same_v<T, float> && screens_in_int16(level) && n >= kInt16MinFewCentres;
            for (const auto& [on, rows] : {std::pair{bfloat, stats.bfloat_rows}, std::pair{int16, stats.int16_rows}}) {
                if (!on) {
                    // A path that does not apply must report no rows. For double this holds for
                    // both narrow screens.
                    EXPECT_EQ(rows, 0) << where;
                } else if (c.narrow) {
                    EXPECT_EQ(rows, m) << where;
                    // Correct answers alone would not reveal a screen that drops almost nothing,
                    // so its selectivity is bounded too: at most 900 candidates for the 300 rows,
                    // three per row on average.
                    EXPECT_LE(stats.candidates, 3 * m) << where;
                } else {  // handed on, or kept many centres each
                    EXPECT_TRUE(rows < m || stats.candidates > 3 * m) << where;
                }
            }
            if (std::string(c.what) == "non-finite rows") {
                // 300 / 5 = 60 rows hold a non-finite value, and just those must be counted as
                // exact. A higher count would mean that finite rows were sent the slow way as
                // well.
                EXPECT_EQ(stats.exact_rows, m / 5) << where;
            }
        }
    }
}

// Both screens: one lane per centre (333), and one lane per row, with every
// centre in one vector (5), in one panel (23) or in several (70).
TYPED_TEST(Precision, ScreenedFamiliesMatchTheReferenceAndReportTheirPath) {
    for (const std::int64_t n : {333, 5, 23, 70}) screened_families_match_the_reference<TypeParam>(n);
}

// Switches this thread's floating-point mode for a scope, as a library built
// with fast-math can for a whole process.
struct FloatingPointMode {
#if defined(__x86_64__) || defined(__i386__)
    // Read before the constructor body changes the register, so the destructor can restore the
    // whole of it. The register is written directly because std::fesetround cannot switch on
    // flush-to-zero.
    unsigned saved = _mm_getcsr();
    // OR can set bits but not clear them. That is enough here: toward-zero is the rounding field
    // with both bits set, so the result does not depend on the earlier rounding mode.
    explicit FloatingPointMode(unsigned bits) { _mm_setcsr(saved | bits); }
    ~FloatingPointMode() { _mm_setcsr(saved); }
    static constexpr unsigned kFlushToZero = 0x8040u;  // flush-to-zero and denormals-are-zero
    static constexpr unsigned kTowardZero = 0x6000u;
#elif defined(__aarch64__)
    std::uint64_t saved = read();
    static std::uint64_t read() {
        std::uint64_t v;
        __asm__ volatile("mrs %0, fpcr" : "=r"(v));
        return v;
    }
    explicit FloatingPointMode(std::uint64_t bits) { __asm__ volatile("msr fpcr, %0" ::"r"(saved | bits)); }
    ~FloatingPointMode() { __asm__ volatile("msr fpcr, %0" ::"r"(saved)); }
    static constexpr std::uint64_t kFlushToZero = 1u << 24;
    // Both bits of the rounding field, as on x86; flush-to-zero is a separate bit, so the two
    // constants can be tested independently.
    static constexpr std::uint64_t kTowardZero = 3u << 22;
#endif
};

// Under flush-to-zero or another rounding mode the screens' bounds do not
// hold, so a batch takes the exact scan and answers as one row at a time does
// in the same mode; the default mode screens again once it is back.
TYPED_TEST(Precision, BatchesUnderAnotherFloatingPointModeTakeTheExactScan) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    using T = TypeParam;
    for (const std::int64_t n : {150, 20}) {
    const std::int64_t d = 33, m = 40;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    // Values whose squared differences are subnormal in either precision.
    const double tiny = std::is_same_v<T, float> ? 1e-21 : 1e-160;
    std::vector<T> centres(n * d), rows(m * d);
    // For float, differences near 1e-21 are ordinary numbers but their squares near 1e-42 are
    // subnormal; for double, 1e-160 leads to 1e-320. Flush-to-zero turns such squares into 0, so
    // the two modes give visibly different distances.
    for (auto& v : centres) v = static_cast<T>(tiny * normal(rng));
    for (auto& v : rows) v = static_cast<T>(tiny * normal(rng));
    for (auto bits : {FloatingPointMode::kFlushToZero, FloatingPointMode::kTowardZero}) {
        for (SimdLevel level : kAllSimdLevels) {
            if (!simd_level_supported(level) || level == SimdLevel::scalar) continue;
            ForcedLevel forced(level);
            CpuClusterBackendT<T> backend;
            // Centres are loaded in the default mode, before the switch, so the mode is noticed at
            // the time of the batch and not at loading.
            backend.load_centers(centres.data(), n, d);
            std::vector<NearestClusterT<T>> got(m), one(1);
            ScreenStats stats;
            {
                // The inner braces bound the switch: the mode is restored when this object goes
                // out of scope, ahead of the default-mode checks that follow.
                FloatingPointMode mode(bits);
                EXPECT_FALSE(default_floating_point_mode());
                backend.nearest_batch(rows.data(), m, d, got.data(), &stats);
                for (std::int64_t r = 0; r < m; ++r) {
                    // The expected answer is a batch of one row on the same backend, computed
                    // inside the scope because it must see the same mode.
                    backend.find_nearest_batch(rows.data() + r * d, 1, d, one.data());
                    const std::string where = std::string(simd_level_name(level)) + " row " + std::to_string(r);
                    EXPECT_EQ(got[r].cluster_id, one[0].cluster_id) << where;
                    EXPECT_EQ(std::memcmp(&got[r].distance, &one[0].distance, sizeof(T)), 0) << where;
                }
            }
            EXPECT_EQ(stats.rows, 0) << simd_level_name(level);  // no screen ran
            EXPECT_TRUE(default_floating_point_mode());
            // Uses the same backend without reloading, which shows that a batch in another mode
            // leaves no lasting fallback behind.
            backend.nearest_batch(rows.data(), m, d, got.data(), &stats);
            EXPECT_EQ(stats.rows, m) << simd_level_name(level);  // and back in the default mode, it does
        }
    }
    }
#else
    GTEST_SKIP() << "no floating-point mode register known here";
#endif
}

TEST(Bfloat16, RoundsToNearestEvenAndFlushesWhatItCannotHoldNormally) {
    const float tiny = std::numeric_limits<float>::min();  // smallest normal float
    // A bfloat16 keeps 7 fraction bits, so near 1 the step is 2^-7 and 2^-8 is exactly half of it.
    // Adding 2^-20 passes the halfway point and rounds up to 0x3f81. Values flushed to zero keep
    // their sign, hence 0x8000 for the negative one.
    const std::pair<float, std::uint16_t> cases[] = {
        {1.0f, 0x3f80},
        {1.0f + 0x1p-8f, 0x3f80},          // halfway: to the even neighbour, down
        {1.0f + 3 * 0x1p-8f, 0x3f82},      // halfway: to the even neighbour, up
        {1.0f + 0x1p-8f + 0x1p-20f, 0x3f81},
        {-2.5f, 0xc020},
        {-0.0f, 0x8000},
        {tiny, 0x0080},
        {tiny / 2, 0x0000},                // subnormal: flushed
        {-tiny * 0.99f, 0x8000},
        {std::numeric_limits<float>::max(), 0x7f80},  // rounds up to infinity
        {INFINITY, 0x7f80},
    };
    for (const auto& [value, bits] : cases) EXPECT_EQ(to_bfloat16(value), bits) << value;
    // The fraction bits of 0x3f82 hold 2, so the value is 1 + 2/128 = 1.015625; widening to float
    // is exact.
    EXPECT_EQ(from_bfloat16(0x3f82), 1.015625f);
}

// ------------------------------------------------------------------ scorer

// A: rate 0.1, mean price 2; B: rate 0.2, price 0; C: rate 0.05, price 10.
ModelScorer abc_scorer() {
    // With prices spanning 0 to 10, the normalised costs are 0.2 for A, 0 for B and 1 for C, which
    // the score expectations below build on.
    ModelScorer s;
    s.set_models({model("p", "A", {0.1f}, 1, 3), model("p", "B", {0.2f}, 0, 0),
                  model("p", "C", {0.05f}, 10, 10)});
    s.set_lambda_range(0.0f, 2.0f);
    return s;
}

std::vector<std::string> ids(const std::vector<ModelScore>& ranking) {
    std::vector<std::string> out;
    for (const auto& r : ranking) out.push_back(r.model_id);
    return out;
}

TEST(ModelScorer, CostBoundsSpanAllModels) {
    const auto s = abc_scorer();
    EXPECT_EQ(s.min_cost, 0.0f);
    EXPECT_EQ(s.max_cost, 10.0f);
    EXPECT_EQ(s.cost_range, 10.0f);
    ModelScorer empty;
    empty.set_models({});
    // With no models there is no span to measure, and the bounds fall back to 1. Contrast equal
    // prices, tested further down, where the range is 0.
    EXPECT_EQ(empty.max_cost, 1.0f);
    EXPECT_EQ(empty.cost_range, 1.0f);
}

TEST(ModelScorer, RanksByScoreForEachCostBias) {
    const auto s = abc_scorer();
    struct Case {
        float bias;
        std::vector<std::string> order;
        std::vector<float> scores;  // in profile order A, B, C
    };
    // The bias maps linearly onto the lambda range, so 0.5 gives 1 and 1.0 gives 2. A score is
    // normalised cost times lambda plus error rate, and the lowest ranks first. The expectations
    // repeat that arithmetic in float so that exact comparison holds.
    const float lam1_a = 0.2f * 1.0f + 0.1f, lam2_a = 0.2f * 2.0f + 0.1f;
    // The last case shows that the bias is not clamped: -1 gives lambda -2, which rewards cost. C
    // scores -1.95, A -0.3 and B 0.2, so the dearest model comes first.
    const Case cases[] = {
        {0.5f, {"p/B", "p/A", "p/C"}, {lam1_a, 0.2f, 1.0f * 1.0f + 0.05f}},
        {0.0f, {"p/C", "p/A", "p/B"}, {0.1f, 0.2f, 0.05f}},
        {1.0f, {"p/B", "p/A", "p/C"}, {lam2_a, 0.2f, 1.0f * 2.0f + 0.05f}},
        {-1.0f, {"p/C", "p/A", "p/B"}, {0.2f * -2.0f + 0.1f, 0.2f, 1.0f * -2.0f + 0.05f}},
    };
    for (const auto& c : cases) {
        const auto ranking = s.score(0, c.bias, {});
        EXPECT_EQ(ids(ranking), c.order) << "bias " << c.bias;
        for (const auto& r : ranking) {
            // Turns the final letter of the id into an index, so "p/C" reads scores[2] wherever
            // the model stands in the ranking.
            const int k = r.model_id.back() - 'A';
            EXPECT_EQ(r.score, c.scores[k]) << r.model_id << " bias " << c.bias;
            EXPECT_EQ(r.accuracy, 1.0f - r.error_rate);
        }
    }
}

TEST(ModelScorer, FilterRestrictsCandidatesButNotNormalisation) {
    const auto s = abc_scorer();
    // A repeated id yields one result, and an unknown id is ignored rather than reported.
    const auto only_c = s.score(0, 0.5f, {"p/C", "p/C", "unknown/x"});
    ASSERT_EQ(ids(only_c), std::vector<std::string>{"p/C"});
    // Measured against the prices of all three models. A range over the filtered set alone would
    // be 0 and would make this cost 0.
    EXPECT_EQ(only_c[0].normalized_cost, 1.0f);
    EXPECT_EQ(only_c[0].cost, 10.0f);
    EXPECT_TRUE(s.score(0, 0.5f, {"nobody/x"}).empty());
    EXPECT_TRUE(s.score(0, 0.5f, {"C", "P/C"}).empty());  // bare names and case never match
}

TEST(ModelScorer, ReportsClusterErrors) {
    ModelScorer s;
    s.set_models({model("p", "A", {0.1f}, 1, 3), model("p", "B", {0.2f, 0.3f}, 0, 0)});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.score(-1, 0.5f, {}); }),
              "cluster_id must be non-negative, got -1");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { s.score(1, 0.5f, {}); }),
              "cluster_id 1 is out of bounds for model 'p/A' which has 1 error rates");
    // Model A still lacks a rate for cluster 1, but the filter excludes it, so only candidates are
    // checked.
    EXPECT_EQ(ids(s.score(1, 0.5f, {"p/B"})), std::vector<std::string>{"p/B"});
}

TEST(ModelScorer, EqualScoresKeepProfileOrderAndEqualPricesIgnoreCost) {
    ModelScorer s;
    std::vector<ModelEntry> models;
    // Forty equal scores give an unstable sort ample room to reorder them, which a handful might
    // not reveal.
    for (int i = 0; i < 40; ++i) models.push_back(model("p", std::to_string(i), {0.25f}, 3, 3));
    s.set_models(models);
    EXPECT_EQ(s.cost_range, 0.0f);
    const auto ranking = s.score(0, 0.9f, {});
    ASSERT_EQ(ranking.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(ranking[i].model_id, "p/" + std::to_string(i));
        // The cost range is 0 here, so normalising must avoid 0 / 0; a NaN would spoil every
        // score.
        EXPECT_EQ(ranking[i].normalized_cost, 0.0f);
    }
}

TEST(ModelScorer, NanScoresRankLastAndLeaveTheOthersOrdered) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ModelScorer s;
    // Prices are equal, so the score is the error rate alone. NaN breaks the ordering a sort
    // relies on unless it is handled apart; the NaN models go last and keep their profile order.
    s.set_models({model("p", "a", {0.3f}, 1, 1), model("p", "n1", {nan}, 1, 1),
                  model("p", "b", {0.1f}, 1, 1), model("p", "n2", {nan}, 1, 1),
                  model("p", "c", {0.2f}, 1, 1)});
    EXPECT_EQ(ids(s.score(0, 0.5f, {})),
              (std::vector<std::string>{"p/b", "p/c", "p/a", "p/n1", "p/n2"}));
}

TEST(ModelScorer, TopKSelectionIsThePrefixOfTheFullRanking) {
    std::mt19937 rng(99);
    // Few distinct rates and prices, with repeats and a NaN, make ties common, so partial
    // selection has to break them as the full ranking does.
    const float rates[] = {0.1f, 0.2f, 0.2f, 0.3f, std::numeric_limits<float>::quiet_NaN()};
    const float prices[] = {0.0f, 1.0f, 1.0f, 4.0f};
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<ModelEntry> models;
        const int count = 1 + static_cast<int>(rng() % 70);  // beyond the on-stack buffer too
        for (int i = 0; i < count; ++i) {
            models.push_back(model("p", std::to_string(i), {rates[rng() % 5]}, prices[rng() % 4],
                                   prices[rng() % 4]));
        }
        ModelScorer s;
        s.set_models(models);
        // Every third trial, starting with 0, applies the filter. With a single model the only id
        // is "p/0", so a filtered trial can also end with no candidates.
        const std::vector<std::string> filter =
            trial % 3 ? std::vector<std::string>{} : std::vector<std::string>{"p/1", "p/3", "p/4"};
        const auto full = ids(s.score(0, 0.4f, filter));
        for (std::uint64_t limit : {0ull, 1ull, 2ull, 5ull, ~0ull}) {
            // Sized for all models, so the output fits whatever the limit.
            std::vector<ModelScorer::Ranked> out(models.size());
            const auto kept = s.rank(0, 0.4f, ModelFilter(filter), limit, out.data());
            // The limit counts alternatives beyond the winner: four candidates with limit 2 keep
            // 3, and limit 0 keeps 1. Taking the minimum before adding 1 matters, as ~0 + 1 would
            // wrap to 0; the empty case is split off because size - 1 would wrap too.
            ASSERT_EQ(kept, full.empty() ? 0 : 1 + std::min<std::uint64_t>(limit, full.size() - 1));
            for (std::size_t k = 0; k < kept; ++k) {
                // A ranked entry refers to its model by position in the profile, not by a copied
                // id.
                EXPECT_EQ(models[out[k].index].id, full[k]) << "trial " << trial << " k " << k;
            }
        }
    }
}

// ------------------------------------------------------------------ router

// Three single-precision clusters of dimension 4 and five models whose
// ranking at cost bias 0 follows their error rates.
template <class T>
RouterProfile five_model_profile(std::int32_t max_alternatives = 5) {
    std::vector<ModelEntry> models;
    const char* names[] = {"e", "d", "c", "b", "a"};
    for (int i = 0; i < 5; ++i) {
        // Rates fall from 0.5 for "e" to 0.1 for "a", so at bias 0 the ranking is the reverse of
        // profile order, and returning models unsorted would be caught.
        const float r = 0.1f * static_cast<float>(5 - i);
        // The mean price rises from 1.5 for "e" to 3.5 for "a". The most accurate model is also
        // the dearest, so a positive bias works against it.
        models.push_back(model("prov", names[i], {r, r, r}, 1.0f + i, 2.0f));
    }
    auto p = profile<T>(3, 4, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, std::move(models));
    p.metadata.routing.max_alternatives = max_alternatives;
    return p;
}

TYPED_TEST(Precision, RouterReportsItsShapeAndModels) {
    using T = TypeParam;
    auto router = RouterT<T>::from_profile(five_model_profile<T>()).value();
    EXPECT_EQ(router.get_n_clusters(), 3);
    EXPECT_EQ(router.get_embedding_dim(), 4);
    EXPECT_EQ(router.get_supported_models(),
              (std::vector<std::string>{"prov/e", "prov/d", "prov/c", "prov/b", "prov/a"}));
    const T x3[3] = {0, 0, 0};
    const T x5[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { router.route(x3, 3, 0.5f, {}); }),
              "dimension mismatch: 4 vs 3");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { router.route(x5, 5, 0.5f, {}); }),
              "dimension mismatch: 4 vs 5");
    const T at2[4] = {2, 2, 2, 2};
    const auto r = router.route(at2, 4, 0.0f, {});
    EXPECT_EQ(r.cluster_id, 2);
    EXPECT_EQ(r.cluster_distance, T(0));
    EXPECT_EQ(r.selected_model, "prov/a");
}

TYPED_TEST(Precision, AlternativesAreCappedByMaxAlternatives) {
    using T = TypeParam;
    // Four models remain after the winner, so a limit of 5 is not reached. Zero means no
    // alternatives, while -1 means no cap.
    const std::pair<std::int32_t, std::vector<std::string>> cases[] = {
        {5, {"prov/b", "prov/c", "prov/d", "prov/e"}},
        {2, {"prov/b", "prov/c"}},
        {0, {}},
        {-1, {"prov/b", "prov/c", "prov/d", "prov/e"}},
    };
    const T x[4] = {0.9f, 1, 1, 1};
    for (const auto& [limit, want] : cases) {
        auto router = RouterT<T>::from_profile(five_model_profile<T>(limit)).value();
        const auto r = router.route(x, 4, 0.0f, {});
        EXPECT_EQ(r.selected_model, "prov/a");
        EXPECT_EQ(r.alternatives, want) << "max_alternatives " << limit;
        EXPECT_EQ(r.cluster_id, 1);
    }
}

TYPED_TEST(Precision, FiltersNarrowTheAnswer) {
    using T = TypeParam;
    auto router = RouterT<T>::from_profile(five_model_profile<T>()).value();
    const T x[4] = {-3, 0, 0, 0};
    const auto one = router.route(x, 4, 0.0f, {"prov/c"});
    EXPECT_EQ(one.selected_model, "prov/c");
    EXPECT_TRUE(one.alternatives.empty());
    // A filter that matches no model is not an error: the selection is empty, but the cluster and
    // its distance are still filled in.
    const auto none = router.route(x, 4, 0.0f, {"other/x"});
    EXPECT_EQ(none.selected_model, "");
    EXPECT_TRUE(none.alternatives.empty());
    EXPECT_EQ(none.cluster_id, 0);
    EXPECT_EQ(none.cluster_distance, T(3));
}

TYPED_TEST(Precision, DefaultRouterRoutesNothing) {
    using T = TypeParam;
    const RouterT<T> router;
    const T x[768] = {};
    // The dimension is checked first, so a vector of 768 values fails here. A zero-length one
    // matches the empty router's dimension and gets as far as the cluster search, which finds none
    // and raises the other exception type.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { router.route(x, 768, 0.5f, {}); }),
              "dimension mismatch: 0 vs 768");
    EXPECT_EQ(message_of<std::runtime_error>([&] { router.route(x, 0, 0.5f, {}); }),
              "no valid cluster");
}

TEST(RouterT, WrongPrecisionIsAnErrorValueNamingTheDtype) {
    auto as_double = RouterT<float>::from_profile(five_model_profile<double>());
    ASSERT_FALSE(as_double.has_value());
    EXPECT_EQ(as_double.error(),
              "RouterT<float> requires float32 profile, but profile dtype is float64");
    auto p = five_model_profile<float>();
    // The message quotes the stored text as it is, even where it names neither precision and does
    // not match the float matrix.
    p.metadata.dtype = "float16";
    auto as_float = RouterT<double>::from_profile(std::move(p));
    EXPECT_EQ(as_float.error(),
              "RouterT<double> requires float64 profile, but profile dtype is float16");
    auto ok = RouterT<float>::from_profile(five_model_profile<float>());
    // The reverse misuse: asking a successful result for its error throws instead of returning an
    // empty message.
    EXPECT_EQ(message_of<std::runtime_error>([&] { (void)ok.error(); }), "Result contains value");
}

TEST(RouterT, MissingErrorRateIsFoundWhenRoutingReachesIt) {
    auto p = five_model_profile<float>();
    // Model "c" keeps a rate for cluster 0 alone. Building the router succeeds, and the gap
    // surfaces when a vector lands in cluster 1, so one profile can serve some inputs and fail on
    // others.
    p.models[2].error_rates.resize(1);
    auto router = RouterT<float>::from_profile(std::move(p)).value();
    const float x0[4] = {0, 0, 0, 0}, x1[4] = {1, 1, 1, 1};
    EXPECT_EQ(router.route(x0, 4, 0.5f, {}).cluster_id, 0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { router.route(x1, 4, 0.5f, {}); }),
              "cluster_id 1 is out of bounds for model 'prov/c' which has 1 error rates");
}

// ----------------------------------------------------------------- facade

TYPED_TEST(Precision, WrapperRefusesTheOtherElementTypeFirst) {
    using T = TypeParam;
    using Other = std::conditional_t<std::is_same_v<T, float>, double, float>;
    auto w = RouterWrapper::from_profile(five_model_profile<T>());
    const bool wide = std::is_same_v<T, double>;
    EXPECT_EQ(w.dtype(), wide ? "float64" : "float32");
    EXPECT_EQ(w.is_float64_router, wide);
    const Other x[3] = {};
    const std::string want = wide ? "Router expects float64, got float32"
                                  : "Router expects float32, got float64";
    // The length 3 is wrong as well, so the expected text shows that the element type is checked
    // before the dimension.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { w.route({x, {3}}, 0.5f, {}); }), want);
    // Even a batch of zero rows is refused, so the type check comes before the early return for
    // empty batches.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { w.route_batch({x, {0, 3}}, 0.5f, {}); }),
              want);
}

TYPED_TEST(Precision, BatchEqualsRowByRowAndFailsAsAWhole) {
    using T = TypeParam;
    auto w = RouterWrapper::from_profile(five_model_profile<T>());
    const T rows[3][4] = {{2, 2, 2, 1}, {0, 0, 0, 0}, {1, 1, 0.5, 1}};
    // The rows lie contiguously, so the address of the first element with the shape 3 x 4
    // describes the whole block.
    const auto batch = w.route_batch({&rows[0][0], {3, 4}}, 0.7f, {"prov/a", "prov/e"});
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto one = w.route({rows[i], {4}}, 0.7f, {"prov/a", "prov/e"});
        EXPECT_EQ(batch[i].selected_model, one.selected_model);
        EXPECT_EQ(batch[i].alternatives, one.alternatives);
        EXPECT_EQ(batch[i].cluster_id, one.cluster_id);
        EXPECT_EQ(batch[i].cluster_distance, one.cluster_distance);
    }
    EXPECT_EQ(batch[0].cluster_id, 2);
    EXPECT_EQ(batch[1].cluster_id, 0);
    // With no rows the pointer is not read and the wrong width 99 is not reported.
    EXPECT_TRUE(w.route_batch(ArrayViewT<T, 2>{nullptr, {0, 99}}, 0.5f, {}).empty());

    auto p = five_model_profile<T>();
    p.models[0].error_rates.resize(1);  // no rate for clusters 1 and 2
    auto broken = RouterWrapper::from_profile(std::move(p));
    // The first row could be answered from cluster 0, but the second needs the missing rate. The
    // call throws, so the caller gets no partial results.
    const T mixed[2][4] = {{0, 0, 0, 0}, {2, 2, 2, 2}};
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { broken.route_batch({&mixed[0][0], {2, 4}}, 0.5f, {}); }),
              "cluster_id 2 is out of bounds for model 'prov/e' which has 1 error rates");
}

TYPED_TEST(Precision, CleanupLeavesAnEmptyRouterOfTheSamePrecision) {
    using T = TypeParam;
    auto w = RouterWrapper::from_profile(five_model_profile<T>());
    const std::string dtype = w.dtype();
    // The second pass cleans an already empty router, which must be harmless and leave the same
    // state.
    for (int i = 0; i < 2; ++i) {
        w.cleanup();
        EXPECT_EQ(w.dtype(), dtype);
        EXPECT_EQ(w.get_n_clusters(), 0);
        EXPECT_EQ(w.get_embedding_dim(), 0);
        EXPECT_TRUE(w.get_supported_models().empty());
        const T x[768] = {};
        // After cleanup the wrapper fails with the same two messages as a default-constructed
        // router, so callers need no separate handling for a released one.
        EXPECT_EQ(message_of<std::invalid_argument>([&] { w.route({x, {768}}, 0.5f, {}); }),
                  "dimension mismatch: 0 vs 768");
        EXPECT_EQ(message_of<std::runtime_error>([&] { w.route({x, {0}}, 0.5f, {}); }),
                  "no valid cluster");
        EXPECT_TRUE(w.route_batch({x, {0, 768}}, 0.5f, {}).empty());
    }
}
