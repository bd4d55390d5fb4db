#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ModelEntry.hpp"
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

    static float mean_price(const ModelEntry& m) noexcept {
        return (m.cost_per_1m_output_tokens + m.cost_per_1m_input_tokens) * 0.5f;
    }

    // The cost bounds span every model, so a filter never changes a model's
    // normalised cost.
    void set_models(const std::vector<ModelEntry>& list);
    void set_lambda_range(float lo, float hi) noexcept {
        lambda_min = lo;
        lambda_max = hi;
    }

    // Eligible models (all when `allowed` is empty), best first. Equal scores
    // keep profile order; NaN scores rank after every number.
    std::vector<ModelScore> score(std::int32_t cluster_id, float cost_bias,
                                  const std::vector<std::string>& allowed) const;
};

}  // namespace norvane
