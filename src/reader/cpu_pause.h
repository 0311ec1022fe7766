// A pause for loops that look at a value another core is about to change:
// it lets the sibling hardware thread run and spares the memory bus, where a
// yield would hand the core to another thread for far longer than the wait.
#pragma once

#include <thread>

namespace nebu {

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace nebu
