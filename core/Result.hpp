/*
 * Holds a value or a failure message in one variant, so callers test it first; reading the wrong
 * side throws std::runtime_error.
 */
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace norvane {

// A value or an error message.
template <class T>
class Result {
public:
    static Result ok(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result fail(std::string message) {
        return Result(std::in_place_index<1>, std::move(message));
    }

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        if (!has_value()) throw std::runtime_error(std::get<1>(state_));
        return std::get<0>(state_);
    }
    // Here *this is an lvalue, so the checked overload above runs; has_value() stays true after
    // the move.
    T&& value() && { return std::move(value()); }

    const std::string& error() const {
        if (has_value()) throw std::runtime_error("Result contains value");
        return std::get<1>(state_);
    }

private:
    // Choosing the side by index keeps value and message apart even when T is std::string.
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

    std::variant<T, std::string> state_;
};

}  // namespace norvane
