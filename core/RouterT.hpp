#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "CpuClusterBackendT.hpp"
#include "IClusterBackendT.hpp"
#include "ModelScorer.hpp"
#include "Result.hpp"
#include "RouteResponseT.hpp"
#include "RouterProfile.hpp"
#include "format_message.hpp"

namespace norvane {

// The routing engine for one precision: T is the element type of the centres,
// of the embeddings and of the reported distance.
// Batch answers as columns: per row the cluster, its distance, the selected
// model's index and `width` alternatives' indices (-1: none).
template <class T>
struct BatchIndices {
    std::vector<std::int32_t> cluster_id, selected, alternatives;
    std::vector<T> distance;
    std::size_t width = 0;
};

template <class T>
class RouterT {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    std::unique_ptr<IClusterBackendT<T>> backend = make_cluster_backend<T>();
    std::int32_t backend_dim = 0;
    ModelScorer scorer;
    // Its centres may have moved into the backend (see from_profile); read
    // the profile through full_profile().
    mutable RouterProfile profile;
    std::int32_t embedding_dim = 0;

    RouterT() = default;
    RouterT(RouterT&&) noexcept = default;
    RouterT& operator=(RouterT&&) noexcept = default;
    RouterT(const RouterT&) = delete;
    RouterT& operator=(const RouterT&) = delete;

    static constexpr std::size_t kAlternative = std::is_same_v<T, double> ? 1 : 0;

    static Result<RouterT> from_profile(RouterProfile profile) {
        if (profile.cluster_centers.index() != kAlternative) {
            return Result<RouterT>::fail(
                (std::is_same_v<T, float>
                     ? "RouterT<float> requires float32 profile, but profile dtype is "
                     : "RouterT<double> requires float64 profile, but profile dtype is ") +
                profile.metadata.dtype);
        }
        RouterT router;
        router.profile = std::move(profile);
        auto& centers = std::get<kAlternative>(router.profile.cluster_centers);
        router.embedding_dim = static_cast<std::int32_t>(centers.cols);
        router.backend_dim = static_cast<std::int32_t>(centers.cols);
        // A large profile is held once: the backend may take the centres'
        // storage over, and full_profile() copies them back if asked.
        if (router.backend->adopt_centers(centers)) router.restore = std::make_unique<Restore>();
        router.scorer.set_models(router.profile.models);
        router.scorer.set_lambda_range(router.profile.metadata.routing.lambda_min,
                                       router.profile.metadata.routing.lambda_max);
        return Result<RouterT>::ok(std::move(router));
    }

    RouteResponseT<T> route(const T* embedding, std::uint64_t length, float cost_bias,
                            const std::vector<std::string>& models) const {
        check_length(length);
        // The backend only reads the embedding, and the caller's array stays
        // put for the whole call, so no copy of it is taken.
        const auto nearest = backend->find_nearest(embedding, embedding_dim);
        return respond(nearest, cost_bias, ModelFilter(models));
    }

    // Routes `rows` embeddings of `length` elements each (row-major); every
    // answer, and the first failure, is what routing them one by one in order
    // gives.
    std::vector<RouteResponseT<T>> route_batch(const T* embeddings, std::uint64_t rows,
                                               std::uint64_t length, float cost_bias,
                                               const std::vector<std::string>& models) const {
        std::vector<RouteResponseT<T>> out;
        if (rows == 0) return out;
        const auto nearest = nearest_rows(embeddings, rows, length);
        CallRanks ranks(*this, cost_bias, models);
        out.reserve(rows);
        for (const auto& n : nearest) {
            // Not a structured binding: clang before 16 cannot capture one.
            const auto answer = ranks.of(n.cluster_id);
            const std::uint32_t first = answer.first;
            out.push_back(response_of(n, answer.second, [&](std::size_t i) { return ranks.index[first + i]; }));
        }
        return out;
    }

    // route_batch's answers as columns of model indices (into
    // get_supported_models(), -1 for none), for bulk work where one string
    // per answer would cost more than the routing.
    BatchIndices<T> route_batch_indices(const T* embeddings, std::uint64_t rows, std::uint64_t length,
                                        float cost_bias, const std::vector<std::string>& models) const {
        BatchIndices<T> out;
        if (rows == 0) return out;
        const auto nearest = nearest_rows(embeddings, rows, length);
        CallRanks ranks(*this, cost_bias, models);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> answer(rows);
        for (std::uint64_t r = 0; r < rows; ++r) {
            answer[r] = ranks.of(nearest[r].cluster_id);
            if (answer[r].second > 1) out.width = std::max<std::size_t>(out.width, answer[r].second - 1);
        }
        out.cluster_id.resize(rows);
        out.distance.resize(rows);
        out.selected.assign(rows, -1);
        out.alternatives.assign(rows * out.width, -1);
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto [first, kept] = answer[r];
            out.cluster_id[r] = nearest[r].cluster_id;
            out.distance[r] = nearest[r].distance;
            if (kept > 0) out.selected[r] = static_cast<std::int32_t>(ranks.index[first]);
            for (std::uint32_t i = 1; i < kept; ++i)
                out.alternatives[r * out.width + i - 1] = static_cast<std::int32_t>(ranks.index[first + i]);
        }
        return out;
    }

    // The profile the router was built from, centres included.
    const RouterProfile& full_profile() const {
        if (restore) {
            std::call_once(restore->once, [this] {
                CenterMatrixT<T> m(backend->get_n_clusters(), backend->get_dim());
                if (m.data) backend->copy_centers(m.data);
                profile.cluster_centers = std::move(m);
            });
        }
        return profile;
    }

    std::int32_t get_n_clusters() const { return backend->get_n_clusters(); }
    std::int32_t get_embedding_dim() const { return embedding_dim; }
    std::vector<std::string> get_supported_models() const {
        std::vector<std::string> ids;
        ids.reserve(profile.models.size());
        for (const auto& m : profile.models) ids.push_back(m.id);
        return ids;
    }

private:
    struct Restore {
        std::once_flag once;
    };
    std::unique_ptr<Restore> restore;  // set when the backend holds the only copy of the centres

    // The nearest centres of all rows, found together so that each centre
    // read from memory serves several rows.
    std::vector<NearestClusterT<T>> nearest_rows(const T* embeddings, std::uint64_t rows,
                                                 std::uint64_t length) const {
        check_length(length);
        std::vector<NearestClusterT<T>> nearest(rows);
        backend->find_nearest_batch(embeddings, static_cast<std::int64_t>(rows), embedding_dim,
                                    nearest.data());
        return nearest;
    }

    void check_length(std::uint64_t length) const {
        if (length != static_cast<std::uint64_t>(static_cast<std::int64_t>(embedding_dim))) {
            throw std::invalid_argument(
                format_message("dimension mismatch: {} vs {}", embedding_dim, length));
        }
    }

    RouteResponseT<T> respond(const NearestClusterT<T>& nearest, float cost_bias,
                              const ModelFilter& filter) const {
        if (nearest.cluster_id < 0) throw std::runtime_error("no valid cluster");
        constexpr std::size_t kOnStack = 64;
        ModelScorer::Ranked on_stack[kOnStack];
        std::vector<ModelScorer::Ranked> on_heap;
        ModelScorer::Ranked* ranked = on_stack;
        if (scorer.models.size() > kOnStack) {
            on_heap.resize(scorer.models.size());
            ranked = on_heap.data();
        }
        const std::size_t kept =
            scorer.rank(nearest.cluster_id, cost_bias, filter, max_alternatives(), ranked);
        return response_of(nearest, kept, [&](std::size_t i) { return ranked[i].index; });
    }

    std::uint64_t max_alternatives() const {
        return static_cast<std::uint64_t>(profile.metadata.routing.max_alternatives);
    }

    // The answer naming the kept models, index(0) selected and the rest
    // alternatives; ids are copied only for the models the answer names.
    template <class Index>
    RouteResponseT<T> response_of(const NearestClusterT<T>& nearest, std::size_t kept, Index index) const {
        RouteResponseT<T> response;
        if (kept > 0) {
            response.selected_model = scorer.models[index(0)].id;
            response.alternatives.reserve(kept - 1);
            for (std::size_t i = 1; i < kept; ++i) response.alternatives.push_back(scorer.models[index(i)].id);
        }
        response.cluster_id = nearest.cluster_id;
        response.cluster_distance = nearest.distance;
        return response;
    }

    // The rankings of one batch call. A route's answer depends only on its
    // cluster, the bias and the filter, and a call shares the last two, so
    // each cluster is ranked once, when its first row comes; rows are taken
    // in order, so the first failure is the one routing row by row meets.
    struct CallRanks {
        static constexpr std::uint32_t kUnranked = 0xffffffffu;
        const RouterT& router;
        float cost_bias;
        ModelFilter filter;
        std::vector<std::uint32_t> first, kept;  // per cluster, into index
        std::vector<std::uint32_t> index;        // model indices, best first, cluster after cluster
        std::vector<ModelScorer::Ranked> ranked;

        CallRanks(const RouterT& r, float bias, const std::vector<std::string>& models)
            : router(r), cost_bias(bias), filter(models),
              first(static_cast<std::size_t>(std::max(r.get_n_clusters(), 0)), kUnranked),
              kept(first.size(), 0), ranked(r.scorer.models.size()) {}

        // (where the cluster's ranking starts in index, how many it kept)
        std::pair<std::uint32_t, std::uint32_t> of(std::int32_t cluster) {
            if (cluster < 0 || static_cast<std::size_t>(cluster) >= first.size())
                throw std::runtime_error("no valid cluster");
            const auto c = static_cast<std::size_t>(cluster);
            if (first[c] == kUnranked) {
                const std::size_t n = router.scorer.rank(cluster, cost_bias, filter,
                                                         router.max_alternatives(), ranked.data());
                first[c] = static_cast<std::uint32_t>(index.size());
                kept[c] = static_cast<std::uint32_t>(n);
                for (std::size_t i = 0; i < n; ++i) index.push_back(ranked[i].index);
            }
            return {first[c], kept[c]};
        }
    };
};

extern template class RouterT<float>;
extern template class RouterT<double>;

}  // namespace norvane
