// Replays every input that once broke a fuzz target (tests/fuzz/regressions/
// <target>/), plus the seed corpora, through the same property checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "FuzzChecks.hpp"

namespace fs = std::filesystem;

namespace {

// Returns how many files were replayed, and the callers require more than zero: a missing
// directory is skipped silently, so a wrong path would otherwise pass. Taking the parent of
// NORVANE_FUZZ_REGRESSIONS lets one loop reach both "regressions" and its sibling "corpus".
int replay(const std::string& target, void (*check)(std::string_view)) {
    int count = 0;
    const fs::path root = fs::path(NORVANE_FUZZ_REGRESSIONS).parent_path();
    for (const char* kind : {"regressions", "corpus"}) {
        const fs::path dir = root / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // The expectation is non-fatal, so an input that throws is reported by path, still
            // counted, and the remaining files run.
            EXPECT_NO_THROW(check(bytes)) << entry.path();
            ++count;
        }
    }
    return count;
}

}  // namespace

TEST(FuzzRegressions, JsonInputsKeepTheirProperties) {
    EXPECT_GT(replay("json", norvane::fuzz::check_json), 0);
}

TEST(FuzzRegressions, MsgpackInputsKeepTheirProperties) {
    EXPECT_GT(replay("msgpack", norvane::fuzz::check_msgpack), 0);
}

TEST(FuzzRegressions, RouteInputsKeepTheirProperties) {
    EXPECT_GT(replay("route", norvane::fuzz::check_route), 0);
}
