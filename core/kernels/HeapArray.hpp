#pragma once
// Scratch memory for one kernel call, for the files compiled per ISA: a
// large batch's buffers are too big for the stacks of the threads that may
// call in, and those files must not instantiate library containers (the
// linker could hand their wider-ISA copy to callers on a narrower CPU).
// Hence plain operator new, and internal linkage in every file.
#include <cstddef>
#include <cstdint>
#include <new>

namespace norvane {
namespace {

template <class U>
struct HeapArray {
    U* p;
    explicit HeapArray(std::int64_t count)
        : p(static_cast<U*>(::operator new(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(U),
                                           std::align_val_t{64}))) {}
    ~HeapArray() { ::operator delete(p, std::align_val_t{64}); }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
};

}  // namespace
}  // namespace norvane
