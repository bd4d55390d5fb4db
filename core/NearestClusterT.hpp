#pragma once
#include <cstdint>

namespace norvane {

// Answer of a nearest-centre search; cluster_id -1 means "no answer".
template <class T>
struct NearestClusterT {
    std::int32_t cluster_id = -1;
    T distance = 0;
};

}  // namespace norvane
