#include "ProfileFile.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "format_message.hpp"

namespace norvane {

std::string read_profile_file(const std::string& path, bool binary, FileMessages messages) {
    // A directory opens as a stream on Linux and then reads as empty; it is
    // no profile file, so say so instead of reporting a parse error.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error(format_message(messages.open_failed, path));
    }
    std::ifstream in(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
    if (!in.is_open()) throw std::runtime_error(format_message(messages.open_failed, path));

    std::string content;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0) content.reserve(static_cast<std::size_t>(size));
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error(format_message(messages.open_failed, path));
    return content;
}

void write_profile_file(const std::string& path, std::string_view content, bool binary,
                        FileMessages messages) {
    const auto mode = std::ios::out | std::ios::trunc | (binary ? std::ios::binary : std::ios::out);
    std::ofstream out(path, mode);
    if (!out.is_open()) throw std::runtime_error(format_message(messages.open_failed, path));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (out.fail()) throw std::runtime_error(format_message(messages.write_failed, path));
}

}  // namespace norvane
