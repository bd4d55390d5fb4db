#pragma once
// Whole-file reads and writes shared by the JSON and MessagePack forms.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

struct FileMessages {
    std::string_view open_failed;   // "{}" is replaced by the caller's path
    std::string_view write_failed;  // used by writes only
};

// A file's whole content. Not a std::string: that would zero-fill
// megabytes of centres just before the read overwrites them.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const noexcept { return {data.get(), size}; }
};

// Reads the whole file; throws std::runtime_error when it cannot be opened.
FileBytes read_profile_file(const std::string& path, bool binary, FileMessages messages);

// Opens (creating or truncating) only after the caller has built the whole
// content, so a failed build never touches an existing file. A failed write
// or close is reported rather than passed off as success.
void write_profile_file(const std::string& path, std::string_view content, bool binary,
                        FileMessages messages);

}  // namespace norvane
