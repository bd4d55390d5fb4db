#pragma once
// Properties every input must keep, whatever its bytes: shared by the
// libFuzzer targets and by the regression replay in the unit tests.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "RouterProfile.hpp"

namespace norvane::fuzz {

// Field by field, floats bit for bit (any NaN equals any NaN).
bool same_profile(const RouterProfile& a, const RouterProfile& b);

// A broken property (as opposed to a clean, documented failure of the input).
struct PropertyViolation : std::logic_error {
    using std::logic_error::logic_error;
};

// Reads the bytes as a JSON profile; whatever loads must validate or be
// refused cleanly, route without crashing and, when valid, survive the
// round trips that are exact.
void check_json(std::string_view input);
void check_msgpack(std::string_view input);
// Builds a profile, embeddings, a cost bias and a filter from the bytes and
// checks routing against a plain reference, and batches against single calls.
void check_route(std::string_view input);

}  // namespace norvane::fuzz
