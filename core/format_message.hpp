#pragma once
// Builds the system's error messages from "{}" format texts. GCC 12 has no
// std::format, and messages must print floating values in the shortest form
// that reads back to the same value *of their own width*: a float stays a
// float, so 1.1f prints as 1.1 rather than the digits of its widening.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace norvane {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }

template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void append_arg(std::string& out, T value) {
    char buf[64];
    // Without a format argument, to_chars picks the shortest round-trip form
    // and prefers plain notation on a tie, which is the rule we document.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, ec == std::errc{} ? end : buf);
}

}  // namespace detail

template <class... Args>
std::string format_message(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    std::size_t pos = 0;
    auto next = [&](const auto& arg) {
        const std::size_t at = fmt.find("{}", pos);
        if (at == std::string_view::npos) return;
        out.append(fmt.substr(pos, at - pos));
        detail::append_arg(out, arg);
        pos = at + 2;
    };
    (next(args), ...);
    (void)next;  // unused when there are no arguments
    out.append(fmt.substr(pos));
    return out;
}

}  // namespace norvane
