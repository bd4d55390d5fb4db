/*
 * A plain record whose routing part gives RouterT its cost range and alternatives limit, while
 * dtype only words its mismatch error.
 */
#pragma once
#include <cstdint>
#include <string>

#include "ClusteringConfig.hpp"
#include "RoutingConfig.hpp"

namespace norvane {

struct ProfileMetadata {
    std::int32_t n_clusters = 0;
    std::string embedding_model;
    std::string dtype = "float32";
    float silhouette_score = 0.0f;
    bool allow_trust_remote_code = false;
    ClusteringConfig clustering;
    RoutingConfig routing;
};

}  // namespace norvane
