/*
 * Parses a JSON router profile into a RouterProfile, from a string or a file. Both routes end in
 * read_json_profile, which parses the whole text first and then fills metadata, centres and models
 * in that order, so with several faults the earliest in that order is the one reported. Metadata
 * has to come first because its dtype decides whether the centre matrix holds float or double.
 * Faults in the document leave as exceptions, the JSON library's own or std::invalid_argument, and
 * no partly filled profile is returned.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProfileFile.hpp"
#include "ProfileReaders.hpp"
#include "RouterProfile.hpp"
#include "format_message.hpp"

namespace norvane {

namespace {

using json = nlohmann::json;

// The library's own conversion, except that a fraction outside the 32-bit
// range saturates instead of being undefined behaviour.
std::int32_t to_int32(const json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Both range tests are negated so that NaN, which fails every ordered comparison, stops
        // here and gives the minimum. The bounds lie one past the range because the cast truncates
        // toward zero: -2147483648.5 passes and becomes -2147483648, while 2147483648.0 fails the
        // second test and gives 2147483647.
        if (!(d > static_cast<double>(std::numeric_limits<std::int32_t>::min()) - 1.0)) {
            return std::numeric_limits<std::int32_t>::min();
        }
        if (!(d < static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0)) {
            return std::numeric_limits<std::int32_t>::max();
        }
        return static_cast<std::int32_t>(d);
    }
    return v.get<std::int32_t>();
}

// Does what obj.value does, but converts through to_int32. Only an absent key takes the fallback;
// a key present with null reaches to_int32 and throws.
std::int32_t value_int32(const json& obj, const char* key, std::int32_t fallback) {
    if (!obj.is_object()) return obj.value(key, fallback);  // the library's error 306
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : to_int32(*it);
}

// Needed before a range-for: the library also lets an object or a lone number be iterated, so a
// wrong type would otherwise pass as a list.
const json& require_array(const json& v) {
    if (!v.is_array()) {
        throw json::type_error::create(
            302, std::string("type must be array, but is ") + v.type_name(), &v);
    }
    return v;
}

void read_metadata(const json& md, ProfileMetadata& out) {
    out.n_clusters = to_int32(md.at("n_clusters"));
    out.embedding_model = md.at("embedding_model").get<std::string>();
    out.dtype = md.value("dtype", std::string("float32"));
    out.silhouette_score = md.value("silhouette_score", 0.0f);
    out.allow_trust_remote_code = md.value("allow_trust_remote_code", false);
    // A missing section, or a missing key within one, keeps the value already held by the
    // ProfileMetadata passed in.
    if (md.contains("clustering")) {
        const json& c = md.at("clustering");
        auto& cfg = out.clustering;
        cfg.max_iter = value_int32(c, "max_iter", cfg.max_iter);
        cfg.random_state = value_int32(c, "random_state", cfg.random_state);
        cfg.n_init = value_int32(c, "n_init", cfg.n_init);
        cfg.algorithm = c.value("algorithm", cfg.algorithm);
        cfg.normalization_strategy = c.value("normalization_strategy", cfg.normalization_strategy);
    }
    if (md.contains("routing")) {
        const json& r = md.at("routing");
        auto& cfg = out.routing;
        cfg.lambda_min = r.value("lambda_min", cfg.lambda_min);
        cfg.lambda_max = r.value("lambda_max", cfg.lambda_max);
        cfg.default_cost_preference = r.value("default_cost_preference", cfg.default_cost_preference);
        cfg.max_alternatives = value_int32(r, "max_alternatives", cfg.max_alternatives);
    }
}

template <class T>
CenterMatrixT<T> read_centers(const json& rows, std::int32_t n, std::int32_t d) {
    // Rows are checked and converted in order, but storage is only taken for
    // rows whose length has been seen: a small document that merely declares
    // a huge feature_dim must not cost a huge allocation.
    const auto n_rows = static_cast<std::size_t>(n);
    const auto dim = static_cast<std::size_t>(d);
    std::size_t good_rows = 0;
    // Expects n and d of at least 1 and exactly n rows. With n = 3, d = 2 and rows [1,2], [3],
    // [4,5] the count stops at 1: row 0 is converted, then the throw names index 1 and 1
    // dimension. A value in row 0 that is not a number is thus reported before the bad length.
    while (good_rows < n_rows && rows[good_rows].is_array() && rows[good_rows].size() == dim) {
        ++good_rows;
    }
    CenterMatrixT<T> m(static_cast<std::int64_t>(good_rows), d);
    for (std::size_t i = 0; i < good_rows; ++i) {
        const json& row = rows[i];
        T* dst = m.data + i * dim;
        for (std::size_t j = 0; j < dim; ++j) dst[j] = row[j].get<T>();
    }
    if (good_rows < n_rows) {
        throw std::invalid_argument(
            format_message("Invalid cluster center at index {}: expected {} dimensions, got {}",
                           static_cast<std::uint64_t>(good_rows), d,
                           static_cast<std::uint64_t>(rows[good_rows].size())));
    }
    return m;
}

ModelEntry read_model(const json& m) {
    ModelEntry e;
    e.provider = m.at("provider").get<std::string>();
    e.model_name = m.at("model_name").get<std::string>();
    e.id = e.provider + "/" + e.model_name;
    e.cost_per_1m_input_tokens = m.at("cost_per_1m_input_tokens").get<float>();
    e.cost_per_1m_output_tokens = m.at("cost_per_1m_output_tokens").get<float>();
    const json& rates = require_array(m.at("error_rates"));
    e.error_rates.reserve(rates.size());
    for (const json& r : rates) e.error_rates.push_back(r.get<float>());
    return e;
}

}  // namespace

RouterProfile read_json_profile(std::string_view text) {
    const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
    RouterProfile profile;
    read_metadata(doc.at("metadata"), profile.metadata);

    const json& block = doc.at("cluster_centers");
    const std::int32_t n = to_int32(block.at("n_clusters"));
    const std::int32_t d = to_int32(block.at("feature_dim"));
    const json& rows = block.at("cluster_centers");
    // The sign is checked before the casts to std::size_t, where -1 would turn into a huge count.
    // The exact size match then keeps rows[good_rows] in read_centers within the array.
    if (n < 1) throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n));
    if (d < 1) throw std::invalid_argument(format_message("feature_dim must be positive, got {}", d));
    if (!rows.is_array() || rows.size() != static_cast<std::size_t>(n)) {
        throw std::invalid_argument(
            format_message("cluster_centers array size ({}) does not match n_clusters ({})",
                           static_cast<std::uint64_t>(rows.size()), n));
    }
    // Any dtype other than the exact text float64 reads as float. A dtype entry inside the centre
    // block is not consulted.
    if (profile.metadata.dtype == "float64") {
        profile.cluster_centers = read_centers<double>(rows, n, d);
    } else {
        profile.cluster_centers = read_centers<float>(rows, n, d);
    }

    const json& models = require_array(doc.at("models"));
    profile.models.reserve(models.size());
    for (const json& m : models) profile.models.push_back(read_model(m));
    return profile;
}

RouterProfile RouterProfile::from_json_string(const std::string& json_str) {
    return read_json_profile(json_str);
}

RouterProfile RouterProfile::from_json_file(const std::string& path) {
    const FileBytes text = read_profile_file(
        path, /*binary=*/false, {"Failed to open profile file: {}", "Failed to read profile file: {}"});
    return read_json_profile(text.view());
}

}  // namespace norvane
