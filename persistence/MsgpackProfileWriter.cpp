/*
 * Serialises a RouterProfile to MessagePack in memory, and to a file on request. to_msgpack_bytes
 * writes one map of metadata, centre block and models; the helpers append to a single sbuffer,
 * partly through the packer and partly straight into it. That works because the packer holds back
 * no bytes, so calls must follow the order of the output. Map headers state their entry count
 * before the entries, so adding a field means raising that count too.
 */
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>

#include <msgpack.hpp>

#include "ProfileFile.hpp"
#include "RouterProfile.hpp"

namespace norvane {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the centre block is the in-memory image of the matrix, little-endian");

using Packer = msgpack::packer<msgpack::sbuffer>;

// msgpack-c (4.1.2 to 6.x) packs an integral float as an integer, but every
// float field of the format is float 32, so its five bytes are written here.
void pack_float32(msgpack::sbuffer& buf, float value) {
    // MessagePack is big-endian whatever the host, so the high byte goes first: 1.0f has the bits
    // 0x3f800000 and becomes ca 3f 80 00 00.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const char bytes[5] = {
        static_cast<char>(0xca),
        static_cast<char>(bits >> 24),
        static_cast<char>(bits >> 16),
        static_cast<char>(bits >> 8),
        static_cast<char>(bits),
    };
    buf.write(bytes, sizeof bytes);
}

// Meant for string literals: N includes the closing zero, so "dtype" has N = 6 and packs 5 bytes.
template <std::size_t N>
void pack_key(Packer& pk, const char (&key)[N]) {
    pk.pack_str(N - 1);
    pk.pack_str_body(key, N - 1);
}

void pack_metadata(Packer& pk, msgpack::sbuffer& buf, const ProfileMetadata& md) {
    // Five plain fields plus the two nested maps.
    pk.pack_map(7);
    pack_key(pk, "n_clusters");
    pk.pack_int(md.n_clusters);
    pack_key(pk, "embedding_model");
    pk.pack(md.embedding_model);
    pack_key(pk, "dtype");
    pk.pack(md.dtype);
    pack_key(pk, "silhouette_score");
    pack_float32(buf, md.silhouette_score);
    pack_key(pk, "allow_trust_remote_code");
    pk.pack(md.allow_trust_remote_code);

    const auto& c = md.clustering;
    pack_key(pk, "clustering");
    pk.pack_map(5);
    pack_key(pk, "max_iter");
    pk.pack_int(c.max_iter);
    pack_key(pk, "random_state");
    pk.pack_int(c.random_state);
    pack_key(pk, "n_init");
    pk.pack_int(c.n_init);
    pack_key(pk, "algorithm");
    pk.pack(c.algorithm);
    pack_key(pk, "normalization_strategy");
    pk.pack(c.normalization_strategy);

    const auto& r = md.routing;
    pack_key(pk, "routing");
    pk.pack_map(4);
    pack_key(pk, "lambda_min");
    pack_float32(buf, r.lambda_min);
    pack_key(pk, "lambda_max");
    pack_float32(buf, r.lambda_max);
    pack_key(pk, "default_cost_preference");
    pack_float32(buf, r.default_cost_preference);
    pack_key(pk, "max_alternatives");
    pk.pack_int(r.max_alternatives);
}

template <class T>
void pack_centers(Packer& pk, const CenterMatrixT<T>& m, std::int32_t n_clusters) {
    // Checked before anything of the block is written; the matrix is then
    // appended as one block, never element by element.
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(m.rows) * static_cast<std::uint64_t>(m.cols) * sizeof(T);
    // The bin 32 header holds a 32-bit length. 1,000,000 rows of 1024 floats are 4,096,000,000
    // bytes and fit; as doubles they are twice that and throw.
    if (bytes > 0xffffffffULL) {
        throw std::overflow_error("Cluster centers data exceeds MessagePack bin32 limit");
    }
    pk.pack_map(4);
    pack_key(pk, "n_clusters");
    // The reader requires n_clusters * feature_dim * element width to equal the block's length, so
    // the count passed in must match m.rows.
    pk.pack_int(n_clusters);
    pack_key(pk, "feature_dim");
    pk.pack_int(static_cast<std::int32_t>(m.cols));
    pack_key(pk, "dtype");
    if constexpr (std::is_same_v<T, double>) {
        pack_key(pk, "float64");  // a value, packed like a key
    } else {
        pack_key(pk, "float32");
    }
    // Kept last: find_centre_block stops at this key, and only knows the matrix shape if
    // n_clusters and feature_dim came before it. The file reader needs that shape to allocate
    // spare rows along with the block.
    pack_key(pk, "data");
    const auto len = static_cast<std::uint32_t>(bytes);
    pk.pack_bin(len);
    if (len) pk.pack_bin_body(reinterpret_cast<const char*>(m.data), len);
}

void pack_model(Packer& pk, msgpack::sbuffer& buf, const ModelEntry& m) {
    pk.pack_map(5);
    pack_key(pk, "provider");
    pk.pack(m.provider);
    pack_key(pk, "model_name");
    pk.pack(m.model_name);
    pack_key(pk, "cost_per_1m_input_tokens");
    pack_float32(buf, m.cost_per_1m_input_tokens);
    pack_key(pk, "cost_per_1m_output_tokens");
    pack_float32(buf, m.cost_per_1m_output_tokens);
    pack_key(pk, "error_rates");
    // Throws when the count does not fit the 32 bits an array header offers.
    pk.pack_array(msgpack::checked_get_container_size(m.error_rates.size()));
    for (float r : m.error_rates) pack_float32(buf, r);
}

}  // namespace

std::string RouterProfile::to_msgpack_bytes() const {
    msgpack::sbuffer buf;
    Packer pk(buf);
    pk.pack_map(3);
    pack_key(pk, "metadata");
    pack_metadata(pk, buf, metadata);
    pack_key(pk, "cluster_centers");
    std::visit([&](const auto& m) { pack_centers(pk, m, metadata.n_clusters); }, cluster_centers);
    pack_key(pk, "models");
    pk.pack_array(msgpack::checked_get_container_size(models.size()));
    for (const auto& m : models) pack_model(pk, buf, m);
    // Copied by length, since the packed bytes may contain zeros.
    return std::string(buf.data(), buf.size());
}

void RouterProfile::to_msgpack_file(const std::string& path) const {
    const std::string bytes = to_msgpack_bytes();
    write_profile_file(path, bytes, /*binary=*/true,
                       {"Failed to open binary profile file for writing: {}",
                        "Failed to write binary profile file: {}"});
}

}  // namespace norvane
