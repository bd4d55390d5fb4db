// route and the accessors only read the router: threads sharing one router
// get exactly the answers of serial calls (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RouterWrapper.hpp"
#include "test_support.hpp"

using namespace norvane;

namespace {

// A size mismatch ends this helper at once, which keeps the loop from indexing past the shorter
// vector. Distances are compared for exact equality, since sharing a router must not change even
// the last bit.
void expect_same_answers(const std::vector<RouteResponseT<float>>& got,
                         const std::vector<RouteResponseT<float>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].selected_model, want[i].selected_model);
        EXPECT_EQ(got[i].alternatives, want[i].alternatives);
        EXPECT_EQ(got[i].cluster_id, want[i].cluster_id);
        EXPECT_EQ(got[i].cluster_distance, want[i].cluster_distance);
    }
}

}  // namespace

// One serial run fixes the expected answers; then four threads repeat the same calls on the same
// router, and each thread's final round is compared with that run.
TEST(Concurrency, ThreadsSharingARouterGetTheSerialAnswers) {
    constexpr int kClusters = 37, kDim = 19, kRows = 64, kThreads = 4;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    std::vector<float> centres(kClusters * kDim);
    for (auto& v : centres) v = normal(rng);
    std::vector<ModelEntry> models;
    for (int m = 0; m < 6; ++m) {
        std::vector<float> rates(kClusters);
        for (auto& r : rates) r = std::uniform_real_distribution<float>(0, 1)(rng);
        // Prices rise with m while error rates are random, so the cost bias has a real effect on
        // the ranking.
        models.push_back(test::model("p", std::to_string(m), rates, 1.0f + m, 2.0f * m));
    }
    const auto router = RouterWrapper::from_profile(
        test::profile<float>(kClusters, kDim, centres, std::move(models)));
    std::vector<float> rows(kRows * kDim);
    for (auto& v : rows) v = normal(rng);
    const std::vector<std::string> filter = {"p/1", "p/3", "p/4"};

    // One run yields 128 responses: 64 from single calls, with a bias cycling from 0 to 0.9 and a
    // filter on odd rows, then 64 from one filtered batch.
    auto route_all = [&](std::vector<RouteResponseT<float>>& out) {
        for (int r = 0; r < kRows; ++r) {
            out.push_back(router.route({rows.data() + r * kDim, {kDim}}, 0.1f * (r % 10), r % 2 ? filter
                                                                                              : std::vector<std::string>{}));
        }
        const auto batch = router.route_batch({rows.data(), {kRows, kDim}}, 0.3f, filter);
        out.insert(out.end(), batch.begin(), batch.end());
        EXPECT_EQ(router.get_n_clusters(), kClusters);
        EXPECT_EQ(router.get_supported_models().size(), 6u);
    };
    std::vector<RouteResponseT<float>> serial;
    route_all(serial);

    // Sized before the threads start, so each thread writes to its own element and the outer
    // vector never reallocates under them.
    std::vector<std::vector<RouteResponseT<float>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Clearing each round leaves the last round's answers for the comparison; the
                // earlier rounds keep the threads overlapping for longer.
                results[t].clear();
                route_all(results[t]);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& got : results) expect_same_answers(got, serial);
}

TEST(Concurrency, ThreadsRacingToTheFirstScreenedBatchAgree) {
    // Large batches against many centres compute the centre norms on first
    // use; several threads may get there at once.
    constexpr int kClusters = 150, kDim = 8, kRows = 16, kThreads = 4;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> centres(kClusters * kDim), rows(kRows * kDim);
    for (auto& v : centres) v = normal(rng);
    for (auto& v : rows) v = normal(rng);
    // The expected answers come from a separate router, so that the one the threads share has
    // served no call before they start.
    const auto reference = RouterWrapper::from_profile(test::profile<float>(
        kClusters, kDim, centres, {test::model("p", "m", std::vector<float>(kClusters, 0.5f), 1, 1)}));
    std::vector<RouteResponseT<float>> serial;
    for (int r = 0; r < kRows; ++r) serial.push_back(reference.route({rows.data() + r * kDim, {kDim}}, 0.5f, {}));

    // Built from the same centres as the reference but still unused, which leaves its first batch
    // to the racing threads.
    const auto router = RouterWrapper::from_profile(test::profile<float>(
        kClusters, kDim, centres, {test::model("p", "m", std::vector<float>(kClusters, 0.5f), 1, 1)}));
    std::vector<std::vector<RouteResponseT<float>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { results[t] = router.route_batch({rows.data(), {kRows, kDim}}, 0.5f, {}); });
    }
    for (auto& th : threads) th.join();
    for (const auto& got : results) expect_same_answers(got, serial);
}
