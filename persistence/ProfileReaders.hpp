#pragma once
// The two readers over a view of the serialised bytes, so that neither a
// file's buffer nor a caller's bytes object has to be copied into a string
// first. RouterProfile's from_* functions are thin wrappers over these.
#include <string_view>

#include "RouterProfile.hpp"

namespace norvane {

RouterProfile read_json_profile(std::string_view text);
RouterProfile read_msgpack_profile(std::string_view bytes);

}  // namespace norvane
