#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ModelEntry.hpp"
#include "ModelFilter.hpp"
#include "ModelScore.hpp"

namespace norvane {

// Ranks the models of one cluster by error rate plus a cost penalty. All
// arithmetic is 32-bit float whatever the router's precision.
class ModelScorer {
public:
    std::vector<ModelEntry> models;
    float min_cost = 0.0f;
    float max_cost = 1.0f;
    float cost_range = 1.0f;
    float lambda_min = 0.0f;
    float lambda_max = 2.0f;
    // Per model, fixed once the models are set: the mean price and its
    // normalisation over all models (a filter never changes them).
    std::vector<float> mean_costs;
    std::vector<float> normalized_costs;

    // One ranked model: its score and its position in `models`.
    struct Ranked {
        float score;
        std::uint32_t index;
    };

    static float mean_price(const ModelEntry& m) noexcept {
        return (m.cost_per_1m_output_tokens + m.cost_per_1m_input_tokens) * 0.5f;
    }

    void set_models(const std::vector<ModelEntry>& list);
    void set_lambda_range(float lo, float hi) noexcept {
        lambda_min = lo;
        lambda_max = hi;
    }

    // Eligible models (all when `allowed` is empty), best first. Equal scores
    // keep profile order; NaN scores rank after every number.
    std::vector<ModelScore> score(std::int32_t cluster_id, float cost_bias,
                                  const std::vector<std::string>& allowed) const;

    // The routing path: ranks the eligible models into `out` (room for
    // models.size() entries) and keeps the best 1 + min(max_alternatives,
    // eligible - 1) of them in the order score() gives; returns how many.
    // Fails exactly as score() does.
    std::size_t rank(std::int32_t cluster_id, float cost_bias, const ModelFilter& filter,
                     std::uint64_t max_alternatives, Ranked* out) const;

private:
    std::size_t score_eligible(std::int32_t cluster_id, float cost_bias,
                               const ModelFilter& filter, Ranked* out) const;
};

}  // namespace norvane
