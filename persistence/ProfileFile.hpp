#pragma once
// Whole-file reads and writes shared by the JSON and MessagePack forms.
#include <string>
#include <string_view>

namespace norvane {

struct FileMessages {
    std::string_view open_failed;   // "{}" is replaced by the caller's path
    std::string_view write_failed;  // used by writes only
};

// Reads the whole file; throws std::runtime_error when it cannot be opened.
std::string read_profile_file(const std::string& path, bool binary, FileMessages messages);

// Opens (creating or truncating) only after the caller has built the whole
// content, so a failed build never touches an existing file. A failed write
// or close is reported rather than passed off as success.
void write_profile_file(const std::string& path, std::string_view content, bool binary,
                        FileMessages messages);

}  // namespace norvane
