// libFuzzer entry point, built once per target with NORVANE_FUZZ_CHECK naming
// the property check to run (see FuzzChecks.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "FuzzChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        norvane::fuzz::NORVANE_FUZZ_CHECK({reinterpret_cast<const char*>(data), size});
    } catch (const norvane::fuzz::PropertyViolation& e) {
        std::fprintf(stderr, "property violated: %s\n", e.what());
        std::abort();
    }
    return 0;
}
