#include "ProfileFile.hpp"

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "format_message.hpp"

namespace norvane {

FileBytes read_profile_file(const std::string& path, bool binary, FileMessages messages) {
    // A directory opens as a stream on Linux and then reads as empty; it is
    // no profile file, so say so instead of reporting a parse error.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error(format_message(messages.open_failed, path));
    }
    std::ifstream in(path, binary ? std::ios::in | std::ios::binary : std::ios::in);
    if (!in.is_open()) throw std::runtime_error(format_message(messages.open_failed, path));

    FileBytes out;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size >= 0 && in) {
        out.data.reset(new char[static_cast<std::size_t>(size) + 1]);
        in.read(out.data.get(), size);
        out.size = static_cast<std::size_t>(in.gcount());
        // A file that grew while being read keeps its extra bytes.
        if (in) {
            std::string rest((std::istreambuf_iterator<char>(in)), {});
            if (!rest.empty()) {
                std::unique_ptr<char[]> all(new char[out.size + rest.size()]);
                std::memcpy(all.get(), out.data.get(), out.size);
                std::memcpy(all.get() + out.size, rest.data(), rest.size());
                out.data = std::move(all);
                out.size += rest.size();
            }
        }
    } else {  // not seekable (a pipe, say): read it as it comes
        in.clear();
        const std::string all((std::istreambuf_iterator<char>(in)), {});
        out.data.reset(new char[all.size() + 1]);
        std::memcpy(out.data.get(), all.data(), all.size());
        out.size = all.size();
    }
    if (in.bad()) throw std::runtime_error(format_message(messages.open_failed, path));
    return out;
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
