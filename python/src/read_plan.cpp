#include "read_plan.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace py = pybind11;

namespace nebupy {

LevelCounts::LevelCounts(const nebuapi::ArchiveLayout& layout) : blocks(layout.blocks) {
    capacities.reserve(layout.levels.size());
    for (const auto& level : layout.levels) capacities.push_back(level.capacity);
}

std::uint64_t LevelCounts::InLevel(std::size_t block, std::size_t level) const {
    const nebuapi::BlockLevels& reach = blocks[block];
    if (level > reach.lastLevel || level >= capacities.size()) return 0;
    return level == reach.lastLevel ? reach.lastLevelCount : capacities[level];
}

std::uint64_t LevelCounts::InLevels(std::size_t block, std::size_t first, std::size_t last) const {
    std::uint64_t sum = 0;
    for (std::size_t level = first; level <= last && level < capacities.size(); ++level) sum += InLevel(block, level);
    return sum;
}

std::uint64_t LevelCounts::Before(std::size_t block, std::size_t level) const {
    return level == 0 ? 0 : InLevels(block, 0, level - 1);
}

ReadPlan::ReadPlan(std::size_t blockCount) : slots(blockCount) {}

void ReadPlan::Add(std::size_t block, std::uint64_t first, std::uint64_t count) {
    if (count == 0) return;
    Slot& slot = slots[block];
    slot.first = static_cast<std::int64_t>(first);
    slot.count = count;
    slot.position = total;
    total += count;
    requests.push_back(nebuapi::BlockRequest{static_cast<std::int32_t>(block), static_cast<std::int64_t>(count),
                                             static_cast<std::int64_t>(first)});
}

nebuapi::NEBUReader::PointsCallback ReadPlan::CopyInto(Point* destination, std::atomic<std::uint64_t>& copied) const {
    return [this, destination, &copied](int block, std::int64_t first, std::int64_t count, Point* points) {
        if (block < 0 || static_cast<std::size_t>(block) >= slots.size() || count <= 0) return;
        const Slot& slot = slots[static_cast<std::size_t>(block)];
        if (slot.first < 0 || first < slot.first) return;
        const auto offset = static_cast<std::uint64_t>(first - slot.first);
        const auto length = static_cast<std::uint64_t>(count);
        if (offset > slot.count || length > slot.count - offset) return;
        std::memcpy(destination + slot.position + offset, points, length * sizeof(Point));
        copied.fetch_add(length, std::memory_order_relaxed);
    };
}

bool RunInterruptible(nebuapi::NEBUReader& reader, std::function<bool()> request) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool result = false;
        std::exception_ptr error;
    };
    auto completion = std::make_shared<Completion>();
    bool interrupted = false;
    {
        py::gil_scoped_release release;
        std::thread worker([completion, request = std::move(request)] {
            bool result = false;
            std::exception_ptr error;
            try {
                result = request();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(completion->mutex);
            completion->result = result;
            completion->error = error;
            completion->finished = true;
            completion->done.notify_all();
        });
        std::unique_lock<std::mutex> lock(completion->mutex);
        while (!completion->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return completion->finished; })) {
            lock.unlock();
            if (!interrupted) {
                py::gil_scoped_acquire acquire;
                interrupted = PyErr_CheckSignals() != 0;
            }
            // Repeated: a cancel that comes before the request has started
            // is not remembered.
            if (interrupted) reader.CancelRequests();
            lock.lock();
        }
        lock.unlock();
        worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (completion->error) std::rethrow_exception(completion->error);
    return completion->result;
}

}  // namespace nebupy
