#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "ProfileFile.hpp"
#include "MsgpackSkim.hpp"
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

// A file's centre block, read straight into matrix storage (from
// allocate_storage) instead of into the document's buffer, where the
// block's header now says it is empty.
struct AsideBlock {
    char* storage = nullptr;
    std::size_t size = 0;
    std::size_t room = 0;  // bytes allocated past the block, when its shape was known in time
    ~AsideBlock() { release_storage(storage); }
};

template <class T>
CenterMatrixT<T> copy_block(std::string_view bytes, std::int32_t n, std::int32_t d, AsideBlock* aside) {
    if (aside) {
        const std::int64_t spare = spare_rows_for(n);
        const bool fits = static_cast<std::uint64_t>(spare) * static_cast<std::uint64_t>(d) * sizeof(T) <= aside->room;
        return CenterMatrixT<T>::adopt(reinterpret_cast<T*>(std::exchange(aside->storage, nullptr)), n, d,
                                       fits ? spare : 0);
    }
    // Throws bad_alloc when n * d elements do not fit in 64-bit bytes, which
    // is what keeps a wrapped length check from yielding a short buffer.
    CenterMatrixT<T> m(n, d, spare_rows_for(n));
    if (m.byte_size() != bytes.size()) throw std::bad_alloc();
    std::memcpy(m.data, bytes.data(), bytes.size());
    return m;
}

void read_centers(const Map& block, RouterProfile& profile, AsideBlock* aside) {
    const std::int32_t n = convert<int>(lookup(block, "n_clusters"));
    const std::int32_t d = convert<int>(lookup(block, "feature_dim"));
    std::string_view bytes = block_bytes(lookup(block, "data"));
    if (aside && bytes.empty()) {
        bytes = {aside->storage, aside->size};
    } else {
        aside = nullptr;
    }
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
        profile.cluster_centers = copy_block<double>(bytes, n, d, aside);
    } else {
        profile.cluster_centers = copy_block<float>(bytes, n, d, aside);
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

RouterProfile read_document(std::string_view data, AsideBlock* aside) {
    const msgpack::object_handle handle = unpack_document(data);
    const Map top = convert<Map>(handle.get());

    RouterProfile profile;
    read_metadata(convert<Map>(lookup(top, "metadata")), profile.metadata);
    read_centers(convert<Map>(lookup(top, "cluster_centers")), profile, aside);

    const auto models = convert<std::vector<msgpack::object>>(lookup(top, "models"));
    profile.models.reserve(models.size());
    for (const auto& m : models) profile.models.push_back(read_model(m));
    return profile;
}

// Reading a large profile is mostly moving its centres: read from the file
// straight into the matrix, they are moved once instead of twice. Nothing
// when the file is not a plain file with a large block near its start, or
// changed size while read; the caller then reads it whole.
std::optional<RouterProfile> read_file_setting_block_aside(const std::string& path) {
    constexpr std::size_t kPrefix = 1 << 16;
    constexpr std::size_t kWorthIt = 1 << 20;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec || file_size < kWorthIt) return std::nullopt;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    const auto size = static_cast<std::size_t>(file_size);

    std::unique_ptr<char[]> prefix(new char[kPrefix]);
    in.read(prefix.get(), static_cast<std::streamsize>(kPrefix < size ? kPrefix : size));
    const auto got = static_cast<std::size_t>(in.gcount());
    const auto span = find_centre_block({prefix.get(), got});
    if (!span || span->size < kWorthIt || span->body > got || span->size > size - span->body) {
        return std::nullopt;
    }
    AsideBlock aside;
    aside.size = span->size;
    const auto cells = static_cast<std::uint64_t>(span->n_clusters) * static_cast<std::uint64_t>(span->feature_dim);
    if (cells > 0 && span->size % cells == 0 && (span->size / cells == 4 || span->size / cells == 8)) {
        aside.room = static_cast<std::size_t>(spare_rows_for(span->n_clusters) * span->feature_dim) *
                     (span->size / cells);
    }
    aside.storage = static_cast<char*>(allocate_storage(span->size + aside.room));
    const std::size_t rest = size - span->size;
    std::unique_ptr<char[]> doc(new char[rest]);
    std::memcpy(doc.get(), prefix.get(), span->body);
    const std::size_t in_prefix = got - span->body < span->size ? got - span->body : span->size;
    std::memcpy(aside.storage, prefix.get() + span->body, in_prefix);
    std::size_t tail_done = got - span->body - in_prefix;  // the prefix reached past the block
    std::memcpy(doc.get() + span->body, prefix.get() + span->body + in_prefix, tail_done);
    in.read(aside.storage + in_prefix, static_cast<std::streamsize>(span->size - in_prefix));
    if (static_cast<std::size_t>(in.gcount()) != span->size - in_prefix) return std::nullopt;
    const std::size_t tail = rest - span->body - tail_done;
    in.read(doc.get() + span->body + tail_done, static_cast<std::streamsize>(tail));
    if (static_cast<std::size_t>(in.gcount()) != tail || in.peek() != std::char_traits<char>::eof()) {
        return std::nullopt;
    }
    // The header now says the block is empty, in the same format.
    auto* header = reinterpret_cast<unsigned char*>(doc.get() + span->header);
    if ((header[0] & 0xe0) == 0xa0) {
        header[0] = 0xa0;
    } else {
        for (std::size_t i = 1; i < span->body - span->header; ++i) header[i] = 0;
    }
    if (!single_centre_block({doc.get(), rest})) return std::nullopt;
    try {
        return read_document({doc.get(), rest}, &aside);
    } catch (const std::exception&) {
        return std::nullopt;  // the whole file, read as usual, says what is wrong with it
    }
}

}  // namespace

RouterProfile read_msgpack_profile(std::string_view data) { return read_document(data, nullptr); }

RouterProfile RouterProfile::from_msgpack_bytes(const std::string& data) {
    return read_msgpack_profile(data);
}

RouterProfile RouterProfile::from_msgpack_file(const std::string& path) {
    if (auto p = read_file_setting_block_aside(path)) return std::move(*p);
    const FileBytes bytes = read_profile_file(
        path, /*binary=*/true,
        {"Failed to open binary profile file: {}", "Failed to read binary profile file: {}"});
    return read_msgpack_profile(bytes.view());
}

}  // namespace norvane
