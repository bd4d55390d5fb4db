#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace norvane {

// Storage for centres: 64-byte aligned, released without its size.
inline void* allocate_storage(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{64}); }

inline void release_storage(void* p) noexcept {
    if (p) ::operator delete(p, std::align_val_t{64});
}

// Producers may round their allocation up to whole blocks of this many rows
// (see spare_rows): the nearest-centre backend's panels are never wider.
// Only for matrices of many rows, where that costs a few percent at most: a
// profile of a handful of long rows must not allocate dozens of times its size.
inline constexpr std::int64_t kRowBlock = 64;

constexpr std::int64_t spare_rows_for(std::int64_t rows) noexcept {
    return rows < 8 * kRowBlock || rows % kRowBlock == 0 ? 0 : kRowBlock - rows % kRowBlock;
}

// Dense row-major matrix that owns its storage: element (r, c) at r * cols + c.
template <class T>
struct CenterMatrixT {
    using value_type = T;

    T* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    // Rows allocated past `rows`, unused: room for a consumer that takes the
    // storage over and rearranges it in place into a padded layout.
    std::int64_t spare_rows = 0;

    CenterMatrixT() = default;

    // Storage is left uninitialised: every producer overwrites all of it.
    CenterMatrixT(std::int64_t r, std::int64_t c, std::int64_t spare = 0)
        : data(allocate(r + spare, c)), rows(r), cols(c), spare_rows(data ? spare : 0) {}

    CenterMatrixT(const CenterMatrixT& other)
        : data(allocate(other.rows, other.cols)), rows(other.rows), cols(other.cols) {
        if (data) std::memcpy(data, other.data, byte_size());
    }

    CenterMatrixT(CenterMatrixT&& other) noexcept
        : data(std::exchange(other.data, nullptr)),
          rows(std::exchange(other.rows, 0)),
          cols(std::exchange(other.cols, 0)),
          spare_rows(std::exchange(other.spare_rows, 0)) {}

    CenterMatrixT& operator=(CenterMatrixT other) noexcept {
        swap(other);
        return *this;
    }

    ~CenterMatrixT() { release_storage(data); }

    // Takes over storage from allocate_storage() that holds (r + spare) x c.
    static CenterMatrixT adopt(T* storage, std::int64_t r, std::int64_t c, std::int64_t spare = 0) noexcept {
        CenterMatrixT m;
        m.data = storage;
        m.rows = r;
        m.cols = c;
        m.spare_rows = spare;
        return m;
    }

    // Gives the storage up to the caller, leaving an empty matrix.
    T* release() noexcept {
        rows = cols = spare_rows = 0;
        return std::exchange(data, nullptr);
    }

    void swap(CenterMatrixT& other) noexcept {
        std::swap(data, other.data);
        std::swap(rows, other.rows);
        std::swap(cols, other.cols);
        std::swap(spare_rows, other.spare_rows);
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
        return static_cast<T*>(allocate_storage(ur * uc * sizeof(T)));
    }
};

}  // namespace norvane
