// Memory for the bucket tree's leaves, taken from the system a leaf at a
// time and given back whole when the leaf goes.
//
// Leaves are filled and split on whichever compute thread settles them; the
// heap would keep what a leaf frees in that thread's own pool, where other
// threads cannot reuse it, and the process would grow past what the tree
// holds. A leaf's memory reserved from the system is paged in only as its
// points first touch it, so a leaf may reserve its full capacity up front
// and never moves its points to grow.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "foundation/platform.h"

namespace nebu {

template <class T>
class LeafAllocator {
public:
    using value_type = T;

    LeafAllocator() = default;
    template <class U>
    LeafAllocator(const LeafAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < kFromSystem) return static_cast<T*>(::operator new(bytes));
        Platform& platform = SystemPlatform();
        void* memory = platform.ReserveMemory(bytes);
        if (memory == nullptr) throw std::bad_alloc();
        if (!platform.CommitMemory(memory, bytes)) {
            platform.ReleaseMemory(memory, bytes);
            throw std::bad_alloc();
        }
        return static_cast<T*>(memory);
    }

    void deallocate(T* memory, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < kFromSystem) {
            ::operator delete(memory);
        } else {
            SystemPlatform().ReleaseMemory(memory, bytes);
        }
    }

    // Elements made without a value are left uninitialised, as plain points
    // are: a leaf sized ahead of the points dealt into it costs no pass.
    template <class U>
    void construct(U* element) noexcept {
        ::new (static_cast<void*>(element)) U;
    }
    template <class U, class... Arguments>
    void construct(U* element, Arguments&&... arguments) {
        ::new (static_cast<void*>(element)) U(std::forward<Arguments>(arguments)...);
    }

    template <class U>
    bool operator==(const LeafAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const LeafAllocator<U>&) const noexcept {
        return false;
    }

private:
    // Smaller blocks come from the heap: a system reservation is at least a
    // page, and costs a call into the system.
    static constexpr std::size_t kFromSystem = 256 * 1024;
};

}  // namespace nebu
