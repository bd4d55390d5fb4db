// libFuzzer entry point; the properties are in FuzzChecks.cpp.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "FuzzChecks.hpp"

// Feeds each input to check_msgpack as a byte view, not null-terminated, and turns a
// PropertyViolation into a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        norvane::fuzz::check_msgpack({reinterpret_cast<const char*>(data), size});
    } catch (const norvane::fuzz::PropertyViolation& e) {
        std::fprintf(stderr, "property violated: %s\n", e.what());
        // libFuzzer records an input as failing only when the process dies.
        std::abort();
    }
    return 0;
}
