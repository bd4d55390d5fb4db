#pragma once
#include <cstdint>

namespace norvane {

struct RoutingConfig {
    float lambda_min = 0.0f;  // cost weight at cost bias 0
    float lambda_max = 2.0f;  // cost weight at cost bias 1
    float default_cost_preference = 0.5f;  // serialised only
    std::int32_t max_alternatives = 5;  // negative means no limit
};

}  // namespace norvane
