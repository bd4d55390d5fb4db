#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace norvane {

template <class T>
struct RouteResponseT {
    std::string selected_model;  // empty when no model was eligible
    std::vector<std::string> alternatives;  // next-ranked, best first
    std::int32_t cluster_id = 0;
    T cluster_distance = 0;
};

}  // namespace norvane
