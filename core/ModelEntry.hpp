#pragma once
#include <string>
#include <vector>

namespace norvane {

// One candidate model. `id` is always provider + "/" + model_name; the
// readers build it, and routing names and filters models by it.
struct ModelEntry {
    std::string id;
    std::string provider;
    std::string model_name;
    std::vector<float> error_rates;
    float cost_per_1m_input_tokens = 0.0f;
    float cost_per_1m_output_tokens = 0.0f;
};

}  // namespace norvane
