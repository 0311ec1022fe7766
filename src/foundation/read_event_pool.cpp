#include "foundation/read_event_pool.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace nebu {
namespace {

class ReadEventPool {
public:
    ReadEventPool() {
        for (std::size_t i = 0; i < kReadEventCount; ++i) events.push_back(ActivePlatform().CreateReadEvent());
    }

    bool TryTake(NativeEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty()) return false;
        event = events.front();
        events.pop_front();
        return true;
    }

    void Put(NativeEvent event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }

private:
    std::mutex mutex;
    std::deque<NativeEvent> events;
};

// Built while the library loads, before any reader can exist; its events are
// never closed.
ReadEventPool readEventPool;

}  // namespace

NativeEvent AcquireReadEvent() {
    NativeEvent event = kNoEvent;
    while (!readEventPool.TryTake(event)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return event;
}

void ReleaseReadEvent(NativeEvent event) {
    ActivePlatform().ResetReadEvent(event);
    readEventPool.Put(event);
}

}  // namespace nebu
