#pragma once
#include <array>
#include <cstddef>

namespace norvane {

// What the facade needs of a caller's array: the first element and the
// shape. Element type, rank and C order are guaranteed by whoever fills it.
template <class T, std::size_t Ndim>
struct ArrayViewT {
    const T* data = nullptr;
    std::array<std::size_t, Ndim> shape{};
};

}  // namespace norvane
