#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace norvane {

// Dense row-major matrix that owns its storage: element (r, c) at r * cols + c.
template <class T>
struct CenterMatrixT {
    using value_type = T;

    T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;

    CenterMatrixT() = default;

    // Storage is left uninitialised: every producer overwrites all of it.
    CenterMatrixT(std::int64_t r, std::int64_t c) : data(allocate(r, c)), rows(r), cols(c) {}

    CenterMatrixT(const CenterMatrixT& other)
        : data(allocate(other.rows, other.cols)), rows(other.rows), cols(other.cols) {
        if (data) std::memcpy(data, other.data, byte_size());
    }

    CenterMatrixT(CenterMatrixT&& other) noexcept
        : data(std::exchange(other.data, nullptr)),
          rows(std::exchange(other.rows, 0)),
          cols(std::exchange(other.cols, 0)) {}

    CenterMatrixT& operator=(CenterMatrixT other) noexcept {
        swap(other);
        return *this;
    }

    ~CenterMatrixT() { release(data); }

    void swap(CenterMatrixT& other) noexcept {
        std::swap(data, other.data);
        std::swap(rows, other.rows);
        std::swap(cols, other.cols);
    }

    std::int64_t size() const noexcept { return rows * cols; }
    std::size_t byte_size() const noexcept { return static_cast<std::size_t>(size()) * sizeof(T); }

    // Element counts come from untrusted files, so a count whose byte size
    // does not fit in 64 bits must fail instead of wrapping to a small buffer.
    static T* allocate(std::int64_t r, std::int64_t c) {
        if (r < 0 || c < 0) throw std::bad_alloc();
        const auto ur = static_cast<std::uint64_t>(r);
        const auto uc = static_cast<std::uint64_t>(c);
        if (ur == 0 || uc == 0) return nullptr;
        constexpr std::uint64_t max_count = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (ur > max_count / uc) throw std::bad_alloc();
        return static_cast<T*>(::operator new(ur * uc * sizeof(T), std::align_val_t{64}));
    }

    static void release(T* p) noexcept {
        if (p) ::operator delete(p, std::align_val_t{64});
    }
};

}  // namespace norvane
