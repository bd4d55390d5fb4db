/*
 * Ranks models for a cluster by adding a cost penalty to each one's error rate. Setting the models
 * derives mean and normalised costs once; a ranking call then writes small score-and-index pairs
 * into a buffer and sorts only as far as the requested count. Pairs refer to models by position,
 * so the cost vectors must stay in step with `models`: after changing that list, set_models has to
 * run again.
 */
#include "ModelScorer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "format_message.hpp"

namespace norvane {

namespace {

// NaN scores (from a NaN rate or price, which validation lets through) rank
// last: a plain `<` is no strict weak order with NaN and would scramble the
// other models. The index makes equal scores keep profile order, so a partial
// sort gives the same prefix as a stable sort of everything.
bool ranks_before(const ModelScorer::Ranked& a, const ModelScorer::Ranked& b) noexcept {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    // With exactly one NaN, the number goes first; two NaNs fall through to the index.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score < b.score;
    return a.index < b.index;
}

}  // namespace

void ModelScorer::set_models(const std::vector<ModelEntry>& list) {
    if (&list != &models) models = list;
    // Resized before the empty return, so the cost vectors match `models` even when there are
    // none.
    mean_costs.resize(models.size());
    normalized_costs.resize(models.size());
    if (models.empty()) return;
    for (std::size_t i = 0; i < models.size(); ++i) mean_costs[i] = mean_price(models[i]);
    float lo = mean_costs.front();
    float hi = lo;
    for (float c : mean_costs) {
        lo = std::min(lo, c);
        hi = std::max(hi, c);
    }
    min_cost = lo;
    max_cost = hi;
    cost_range = max_cost - min_cost;
    for (std::size_t i = 0; i < models.size(); ++i) {
        // Mean prices 1, 3 and 5 give 0, 0.5 and 1; equal prices leave a zero range, and 0
        // replaces 0/0.
        normalized_costs[i] = cost_range > 0.0f ? (mean_costs[i] - min_cost) / cost_range : 0.0f;
    }
}

std::size_t ModelScorer::score_eligible(std::int32_t cluster_id, float cost_bias,
                                        const ModelFilter& filter, Ranked* out) const {
    if (cluster_id < 0) {
        throw std::invalid_argument(
            format_message("cluster_id must be non-negative, got {}", cluster_id));
    }
    // With the default range 0 to 2, a bias of 0.25 gives 0.5; a normalised cost of 0.5 then adds
    // 0.25 to the error rate.
    const float lambda = (lambda_max - lambda_min) * cost_bias + lambda_min;
    const auto cluster = static_cast<std::size_t>(cluster_id);
    std::size_t count = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const ModelEntry& m = models[i];
        // Filtering precedes the bounds check, so a disallowed model with too few rates cannot
        // fail the call.
        if (filter.active() && !filter.allows(m.id)) continue;
        if (cluster >= m.error_rates.size()) {
            throw std::invalid_argument(format_message(
                "cluster_id {} is out of bounds for model '{}' which has {} error rates",
                cluster_id, m.id, m.error_rates.size()));
        }
        out[count++] = {normalized_costs[i] * lambda + m.error_rates[cluster],
                        static_cast<std::uint32_t>(i)};
    }
    return count;
}

std::size_t ModelScorer::rank(std::int32_t cluster_id, float cost_bias, const ModelFilter& filter,
                              std::uint64_t max_alternatives, Ranked* out) const {
    const std::size_t eligible = score_eligible(cluster_id, cost_bias, filter, out);
    if (eligible == 0) return 0;
    // Limiting before adding 1 keeps UINT64_MAX from wrapping: 5 eligible give 5, or 3 for two
    // alternatives.
    const std::size_t keep =
        1 + static_cast<std::size_t>(std::min<std::uint64_t>(max_alternatives, eligible - 1));
    if (keep < eligible) {
        std::partial_sort(out, out + keep, out + eligible, ranks_before);
    } else {
        std::sort(out, out + eligible, ranks_before);
    }
    return keep;
}

std::vector<ModelScore> ModelScorer::score(std::int32_t cluster_id, float cost_bias,
                                           const std::vector<std::string>& allowed) const {
    std::vector<Ranked> ranked(models.size());
    const std::size_t n = rank(cluster_id, cost_bias, ModelFilter(allowed),
                               UINT64_MAX, ranked.data());
    std::vector<ModelScore> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = ranked[k].index;
        // Safe to index unchecked, since rank() has already thrown for a cluster outside any
        // eligible model's rates.
        const float rate = models[i].error_rates[static_cast<std::size_t>(cluster_id)];
        out.push_back({models[i].id, ranked[k].score, rate, 1.0f - rate, mean_costs[i],
                       normalized_costs[i]});
    }
    return out;
}

}  // namespace norvane
