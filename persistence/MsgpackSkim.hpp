#pragma once
// Finding a MessagePack profile's centre block without decoding the document:
// the file reader uses it to read the block straight into matrix storage.
// Both functions take untrusted bytes and never read past them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane {

// Where the block's header and body lie, as offsets into the bytes given.
struct BlockSpan {
    std::size_t header = 0, body = 0, size = 0;
    std::int64_t n_clusters = 0, feature_dim = 0;  // when they come before the block
};

// From the first bytes of a document: the top-level map is walked, skipping
// every value but the "cluster_centers" map. Nothing if those bytes do not
// reach the block's header or do not read as MessagePack.
std::optional<BlockSpan> find_centre_block(std::string_view prefix);

// Whether the whole document reads as one top-level map with exactly one
// "cluster_centers" key, whose map has exactly one "data" key: then the
// block find_centre_block finds is the one any reader of the document uses.
bool single_centre_block(std::string_view document);

}  // namespace norvane
