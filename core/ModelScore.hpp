#pragma once
#include <string>

namespace norvane {

// One ranked candidate; lower score is better.
struct ModelScore {
    std::string model_id;
    float score = 0.0f;
    float error_rate = 0.0f;
    float accuracy = 0.0f;
    float cost = 0.0f;
    float normalized_cost = 0.0f;
};

}  // namespace norvane
