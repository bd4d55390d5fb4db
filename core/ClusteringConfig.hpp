#pragma once
#include <cstdint>
#include <string>

namespace norvane {

// How the centres were learned offline; carried for the caller, never used
// by routing (in particular the router never normalises an embedding).
struct ClusteringConfig {
    std::int32_t max_iter = 300;
    std::int32_t random_state = 42;
    std::int32_t n_init = 10;
    std::string algorithm = "lloyd";
    std::string normalization_strategy = "l2";
};

}  // namespace norvane
