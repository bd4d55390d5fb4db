#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "ProfileFile.hpp"
#include "ProfileReaders.hpp"
#include "RouterProfile.hpp"
#include "format_message.hpp"

namespace norvane {

namespace {

using Map = std::map<std::string, msgpack::object>;

// msgpack-c's type_error says "std::bad_cast" on libstdc++; callers are
// promised "bad cast", with the same exception type.
struct BadCast final : msgpack::type_error {
    const char* what() const noexcept override { return "bad cast"; }
};

template <class T>
T convert(const msgpack::object& o) {
    try {
        return o.as<T>();
    } catch (const msgpack::type_error&) {
        throw BadCast();
    }
}

const msgpack::object& lookup(const Map& m, const std::string& key) {
    const auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

template <class T>
void apply_if_present(const Map& m, const std::string& key, T& field) {
    if (const auto it = m.find(key); it != m.end()) field = convert<T>(it->second);
}

void read_metadata(const Map& md, ProfileMetadata& out) {
    out.n_clusters = convert<int>(lookup(md, "n_clusters"));
    out.embedding_model = convert<std::string>(lookup(md, "embedding_model"));
    apply_if_present(md, "dtype", out.dtype);
    apply_if_present(md, "silhouette_score", out.silhouette_score);
    apply_if_present(md, "allow_trust_remote_code", out.allow_trust_remote_code);
    if (const auto it = md.find("clustering"); it != md.end()) {
        const Map c = convert<Map>(it->second);
        auto& cfg = out.clustering;
        apply_if_present(c, "max_iter", cfg.max_iter);
        apply_if_present(c, "random_state", cfg.random_state);
        apply_if_present(c, "n_init", cfg.n_init);
        apply_if_present(c, "algorithm", cfg.algorithm);
        apply_if_present(c, "normalization_strategy", cfg.normalization_strategy);
    }
    if (const auto it = md.find("routing"); it != md.end()) {
        const Map r = convert<Map>(it->second);
        auto& cfg = out.routing;
        apply_if_present(r, "lambda_min", cfg.lambda_min);
        apply_if_present(r, "lambda_max", cfg.lambda_max);
        apply_if_present(r, "default_cost_preference", cfg.default_cost_preference);
        apply_if_present(r, "max_alternatives", cfg.max_alternatives);
    }
}

// The centre block is taken as raw bytes, str or bin alike, without a copy.
std::string_view block_bytes(const msgpack::object& o) {
    if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
    if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
    throw BadCast();
}

template <class T>
CenterMatrixT<T> copy_block(std::string_view bytes, std::int32_t n, std::int32_t d) {
    // Throws bad_alloc when n * d elements do not fit in 64-bit bytes, which
    // is what keeps a wrapped length check from yielding a short buffer.
    CenterMatrixT<T> m(n, d);
    if (m.byte_size() != bytes.size()) throw std::bad_alloc();
    std::memcpy(m.data, bytes.data(), bytes.size());
    return m;
}

void read_centers(const Map& block, RouterProfile& profile) {
    const std::int32_t n = convert<int>(lookup(block, "n_clusters"));
    const std::int32_t d = convert<int>(lookup(block, "feature_dim"));
    const std::string_view bytes = block_bytes(lookup(block, "data"));
    if (n < 1) throw std::invalid_argument(format_message("n_clusters must be positive, got {}", n));
    if (d < 1) throw std::invalid_argument(format_message("feature_dim must be positive, got {}", d));
    const bool wide = profile.metadata.dtype == "float64";
    const std::uint64_t width = wide ? 8 : 4;
    const std::uint64_t expected =
        static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(d) * width;
    if (expected != bytes.size()) {
        throw std::invalid_argument(format_message(
            wide ? "cluster_centers data size mismatch: expected {} bytes (float64), got {}"
                 : "cluster_centers data size mismatch: expected {} bytes (float32), got {}",
            expected, static_cast<std::uint64_t>(bytes.size())));
    }
    if (wide) {
        profile.cluster_centers = copy_block<double>(bytes, n, d);
    } else {
        profile.cluster_centers = copy_block<float>(bytes, n, d);
    }
}

ModelEntry read_model(const msgpack::object& o) {
    const Map m = convert<Map>(o);
    ModelEntry e;
    e.provider = convert<std::string>(lookup(m, "provider"));
    e.model_name = convert<std::string>(lookup(m, "model_name"));
    e.id = e.provider + "/" + e.model_name;
    e.cost_per_1m_input_tokens = convert<float>(lookup(m, "cost_per_1m_input_tokens"));
    e.cost_per_1m_output_tokens = convert<float>(lookup(m, "cost_per_1m_output_tokens"));
    e.error_rates = convert<std::vector<float>>(lookup(m, "error_rates"));
    return e;
}

// Strings and bins point into the caller's buffer instead of being copied
// into the zone: the buffer outlives the decoded tree.
bool reference_everything(msgpack::type::object_type, std::size_t, void*) { return true; }

msgpack::object_handle unpack_document(std::string_view data) {
    // No container or string can hold more elements or bytes than the buffer
    // has bytes, so larger headers are cut short before msgpack-c allocates
    // room for them. Such a header could only end in "insufficient bytes",
    // and that is what it gets.
    const std::size_t cap = data.size();
    const msgpack::unpack_limit limit(cap, cap, cap, cap, cap);
    try {
        return msgpack::unpack(data.data(), data.size(), reference_everything, nullptr, limit);
    } catch (const msgpack::size_overflow&) {
        throw msgpack::insufficient_bytes("insufficient bytes");
    }
}

}  // namespace

RouterProfile read_msgpack_profile(std::string_view data) {
    const msgpack::object_handle handle = unpack_document(data);
    const Map top = convert<Map>(handle.get());

    RouterProfile profile;
    read_metadata(convert<Map>(lookup(top, "metadata")), profile.metadata);
    read_centers(convert<Map>(lookup(top, "cluster_centers")), profile);

    const auto models = convert<std::vector<msgpack::object>>(lookup(top, "models"));
    profile.models.reserve(models.size());
    for (const auto& m : models) profile.models.push_back(read_model(m));
    return profile;
}

RouterProfile RouterProfile::from_msgpack_bytes(const std::string& data) {
    return read_msgpack_profile(data);
}

RouterProfile RouterProfile::from_msgpack_file(const std::string& path) {
    const FileBytes bytes = read_profile_file(
        path, /*binary=*/true,
        {"Failed to open binary profile file: {}", "Failed to read binary profile file: {}"});
    return read_msgpack_profile(bytes.view());
}

}  // namespace norvane
