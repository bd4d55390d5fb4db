/*
 * Builds model entries and centre matrices from plain vectors and assembles them into a
 * RouterProfile with its metadata filled to match, so a test spells out just the numbers it needs.
 */
#pragma once
// Small profiles for the C++ tests.
#include <cstdint>
#include <string>
#include <vector>

#include "RouterProfile.hpp"

namespace norvane::test {

inline ModelEntry model(std::string provider, std::string name, std::vector<float> rates,
                        float in, float out) {
    ModelEntry m;
    // The id must be built before provider and name are moved from.
    m.id = provider + "/" + name;
    m.provider = std::move(provider);
    m.model_name = std::move(name);
    m.error_rates = std::move(rates);
    m.cost_per_1m_input_tokens = in;
    m.cost_per_1m_output_tokens = out;
    return m;
}

template <class T>
CenterMatrixT<T> matrix(std::int64_t rows, std::int64_t cols, const std::vector<T>& values) {
    CenterMatrixT<T> m(rows, cols);
    // Values go in row by row and are not checked against the shape, so pass at most rows * cols
    // of them.
    for (std::size_t i = 0; i < values.size(); ++i) m.data[i] = values[i];
    return m;
}

// A valid profile: `rows` x `cols` centres, one model per rate list.
template <class T>
RouterProfile profile(std::int64_t rows, std::int64_t cols, const std::vector<T>& centers,
                      std::vector<ModelEntry> models) {
    RouterProfile p;
    p.cluster_centers = matrix<T>(rows, cols, centers);
    p.metadata.n_clusters = static_cast<std::int32_t>(rows);
    p.metadata.embedding_model = "test-embedder";
    // Follows the element type of the centres, so the two cannot disagree.
    p.metadata.dtype = sizeof(T) == 8 ? "float64" : "float32";
    p.models = std::move(models);
    return p;
}

}  // namespace norvane::test
