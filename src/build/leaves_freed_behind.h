// Runs a flush of bucket-tree leaves on the calling thread while a compute
// thread gives the memory of every leaf written back to the system, so that
// the system's unmapping (about a fifth of a second for the half gigabyte of
// 20 M ranked points, one unmapping at a time however many threads ask) goes
// on beside the writes instead of after them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/compute_pool.h"

namespace nebu {

// Calls flush(freeLater), where freeLater(leaf) hands over a leaf whose
// points are no longer needed, and returns flush's result. Every leaf handed
// over is empty when this returns. The flush runs on the calling thread; when
// no compute thread is free to take the other piece, the leaves are freed
// after it.
template <class Points, class Flush>
bool FlushFreeingBehind(Flush flush) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Points*> pending;
        int entered = 0;  // pieces of the job started
        bool flushing = false;
        bool done = false;

        // Frees the leaves handed over until the flush has ended, or until
        // it is clear that it runs only after the job: both pieces have
        // started and neither runs it.
        void FreePending(std::unique_lock<std::mutex>& lock) {
            for (;;) {
                while (!pending.empty()) {
                    Points* leaf = pending.back();
                    pending.pop_back();
                    lock.unlock();
                    Points().swap(*leaf);
                    lock.lock();
                }
                if (done || (!flushing && entered == 2)) return;
                changed.wait(lock);
            }
        }
        void End() {
            std::lock_guard<std::mutex> lock(mutex);
            flushing = false;
            done = true;
            changed.notify_all();
        }
    } shared;
    auto freeLater = [&shared](Points& leaf) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.pending.push_back(&leaf);
        shared.changed.notify_all();
    };
    const std::thread::id caller = std::this_thread::get_id();
    bool flushed = false;  // read and written on the calling thread only
    bool result = false;
    RunInParallel(2, [&](std::size_t) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        ++shared.entered;
        shared.changed.notify_all();
        if (std::this_thread::get_id() != caller || flushed) {
            shared.FreePending(lock);
            return;
        }
        shared.flushing = true;
        lock.unlock();
        flushed = true;
        // Whatever the flush throws, the freeing piece is let go.
        struct Ending {
            Shared& shared;
            ~Ending() { shared.End(); }
        } ending{shared};
        result = flush(freeLater);
    });
    if (!flushed) result = flush(freeLater);
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.done = true;
    shared.FreePending(lock);
    return result;
}

}  // namespace nebu
