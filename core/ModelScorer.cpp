#include "ModelScorer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "format_message.hpp"

namespace norvane {

void ModelScorer::set_models(const std::vector<ModelEntry>& list) {
    if (&list != &models) models = list;
    if (models.empty()) return;
    float lo = mean_price(models.front());
    float hi = lo;
    for (const auto& m : models) {
        const float c = mean_price(m);
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    min_cost = lo;
    max_cost = hi;
    cost_range = max_cost - min_cost;
}

std::vector<ModelScore> ModelScorer::score(std::int32_t cluster_id, float cost_bias,
                                           const std::vector<std::string>& allowed) const {
    if (cluster_id < 0) {
        throw std::invalid_argument(
            format_message("cluster_id must be non-negative, got {}", cluster_id));
    }
    std::unordered_set<std::string_view> filter;
    if (!allowed.empty()) filter.insert(allowed.begin(), allowed.end());
    const bool filtered = !allowed.empty();

    const float lambda = (lambda_max - lambda_min) * cost_bias + lambda_min;
    const auto cluster = static_cast<std::size_t>(cluster_id);

    std::vector<ModelScore> out;
    out.reserve(filtered ? std::min(allowed.size(), models.size()) : models.size());
    for (const auto& m : models) {
        if (filtered && !filter.contains(m.id)) continue;
        if (cluster >= m.error_rates.size()) {
            throw std::invalid_argument(format_message(
                "cluster_id {} is out of bounds for model '{}' which has {} error rates",
                cluster_id, m.id, m.error_rates.size()));
        }
        ModelScore s;
        s.model_id = m.id;
        s.error_rate = m.error_rates[cluster];
        s.cost = mean_price(m);
        s.normalized_cost = cost_range > 0.0f ? (s.cost - min_cost) / cost_range : 0.0f;
        s.score = s.normalized_cost * lambda + s.error_rate;
        s.accuracy = 1.0f - s.error_rate;
        out.push_back(std::move(s));
    }
    // A NaN score (from a NaN rate or price, which validation lets through)
    // would break a plain `<` ordering and scramble the other models; ranking
    // NaN last keeps this a strict weak order.
    std::stable_sort(out.begin(), out.end(), [](const ModelScore& a, const ModelScore& b) {
        return !std::isnan(a.score) && (std::isnan(b.score) || a.score < b.score);
    });
    return out;
}

}  // namespace norvane
