/*
 * Serialises a RouterProfile to indented JSON text, and to a file on request. to_json_string
 * builds one json tree from the metadata, the centre matrix and the models, visiting the matrix
 * variant so that float and double share the same code, and dumps it only when complete.
 * to_json_file hands that finished text to write_profile_file.
 */
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ProfileFile.hpp"
#include "RouterProfile.hpp"

namespace norvane {

namespace {

using json = nlohmann::json;

// Single-precision fields are widened, so they are written with the digits of
// the double (0.1f becomes 0.10000000149011612) and read back bit for bit.
json widen(float f) { return json(static_cast<double>(f)); }

json metadata_object(const ProfileMetadata& md) {
    const auto& c = md.clustering;
    const auto& r = md.routing;
    // The library turns a braced list into an object only if each entry is a pair that starts with
    // a string; one entry of another shape would make the whole list an array.
    return json{
        {"n_clusters", md.n_clusters},
        {"embedding_model", md.embedding_model},
        {"dtype", md.dtype},
        {"silhouette_score", widen(md.silhouette_score)},
        {"allow_trust_remote_code", md.allow_trust_remote_code},
        {"clustering",
         {{"max_iter", c.max_iter},
          {"random_state", c.random_state},
          {"n_init", c.n_init},
          {"algorithm", c.algorithm},
          {"normalization_strategy", c.normalization_strategy}}},
        {"routing",
         {{"lambda_min", widen(r.lambda_min)},
          {"lambda_max", widen(r.lambda_max)},
          {"default_cost_preference", widen(r.default_cost_preference)},
          {"max_alternatives", r.max_alternatives}}},
    };
}

template <class T>
json center_rows(const CenterMatrixT<T>& m) {
    // An explicit array keeps a matrix without rows as [] instead of null.
    json rows = json::array();
    rows.get_ref<json::array_t&>().reserve(static_cast<std::size_t>(m.rows));
    for (std::int64_t r = 0; r < m.rows; ++r) {
        json row = json::array();
        auto& values = row.get_ref<json::array_t&>();
        values.reserve(static_cast<std::size_t>(m.cols));
        for (std::int64_t c = 0; c < m.cols; ++c) {
            values.emplace_back(static_cast<double>(m.data[r * m.cols + c]));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

json model_object(const ModelEntry& m) {
    // Starts as an array so that a model without rates writes [], which the reader accepts; null
    // would fail its require_array.
    json rates = json::array();
    for (float r : m.error_rates) rates.push_back(widen(r));
    return json{
        {"provider", m.provider},
        {"model_name", m.model_name},
        {"cost_per_1m_input_tokens", widen(m.cost_per_1m_input_tokens)},
        {"cost_per_1m_output_tokens", widen(m.cost_per_1m_output_tokens)},
        {"error_rates", std::move(rates)},
    };
}

}  // namespace

std::string RouterProfile::to_json_string() const {
    json block = std::visit(
        [&](const auto& m) {
            using T = typename std::remove_cvref_t<decltype(m)>::value_type;
            // The dtype here follows the matrix's element type, but the reader goes by the one in
            // metadata. Likewise n_clusters comes from metadata while the rows come from the
            // matrix, and the reader rejects the document when the two counts differ.
            return json{
                {"n_clusters", metadata.n_clusters},
                {"feature_dim", m.cols},
                {"dtype", std::is_same_v<T, double> ? "float64" : "float32"},
                {"cluster_centers", center_rows(m)},
            };
        },
        cluster_centers);
    json models_array = json::array();
    for (const auto& m : models) models_array.push_back(model_object(m));

    json doc = json::object();
    doc["metadata"] = metadata_object(metadata);
    doc["cluster_centers"] = std::move(block);
    doc["models"] = std::move(models_array);
    // Throws on a string that is not valid UTF-8 rather than altering it; to_json_file has then
    // not yet called write_profile_file.
    return doc.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
}

void RouterProfile::to_json_file(const std::string& path) const {
    const std::string text = to_json_string();
    write_profile_file(path, text, /*binary=*/false,
                       {"Failed to open profile file for writing: {}",
                        "Failed to write profile file: {}"});
}

}  // namespace norvane
