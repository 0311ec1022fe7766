// Taking a mutex that its holders keep for a fraction of a microsecond. A
// thread that finds it taken tries again for a moment before it sleeps on
// it: one put to sleep takes tens of microseconds to wake on a virtual
// machine, far longer than the holder keeps the mutex.
#pragma once

#include <mutex>

namespace nebu {

inline void LockBriefly(std::unique_lock<std::mutex>& lock) {
    constexpr int kTries = 64;
    constexpr int kPauseSteps = 32;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (lock.try_lock()) return;
        for (volatile int step = 0; step < kPauseSteps; step = step + 1) {
        }
    }
    lock.lock();
}

// A scoped lock taken as above.
class BriefLock {
public:
    explicit BriefLock(std::mutex& mutex) : lock(mutex, std::defer_lock) { LockBriefly(lock); }

private:
    std::unique_lock<std::mutex> lock;
};

}  // namespace nebu
