#include "foundation/compute_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nebu {
namespace {

// How long a thread out of work keeps looking for more before it sleeps:
// jobs come in bursts (one or more per block written), and waking a sleeping
// thread costs more than many small pieces; looking longer only takes the
// processor from the host's own threads (a build's decoding, say).
constexpr std::chrono::microseconds kLookBeforeSleep{50};
// The writers' work moves points through memory: past this many threads it
// gains little, and on a machine busy with other work each thread more is
// one more chance that a job waits for a thread that lost its processor.
constexpr unsigned kMostDefaultThreads = 8;
// Jobs that can be open at once (nested jobs each take one); a job that finds
// none free runs on its caller alone.
constexpr std::size_t kSlots = 32;

// One RunInParallel call: pieces are claimed by index from `next`.
struct Job {
    const std::function<void(std::size_t)>* piece = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    std::size_t errorIndex = 0;

    // Claims and runs pieces until none is left to claim.
    void RunPieces() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                (*piece)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error || i < errorIndex) {
                    error = std::current_exception();
                    errorIndex = i;
                }
            }
            finished.fetch_add(1);
        }
    }
};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Jobs are published in slots that threads out of work look at. A thread
// announces itself in a slot's `inside` count before it reads the job there,
// and the job's owner, after taking the job out, waits for that count to
// fall to zero: no thread touches a job once its owner has returned.
class ComputePool {
public:
    void Run(std::size_t count, const std::function<void(std::size_t)>& piece) {
        const unsigned threads = ThreadCount();
        Slot* slot = threads <= 1 || count <= 1 ? nullptr : TakeSlot();
        if (slot == nullptr) {
            for (std::size_t i = 0; i < count; ++i) piece(i);
            return;
        }
        Job job;
        job.piece = &piece;
        job.count = count;
        StartWorkers(threads - 1);
        slot->job.store(&job);
        if (sleepers.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            ++wakeups;
            workAvailable.notify_all();
        }
        job.RunPieces();
        while (job.finished.load() != job.count) std::this_thread::yield();
        slot->job.store(nullptr);
        while (slot->inside.load() != 0) Pause();
        slot->free.store(true);
        if (job.error) std::rethrow_exception(job.error);
    }

    unsigned ThreadCount() {
        const unsigned set = chosenThreads.load();
        if (set != 0) return set;
        return std::clamp(std::thread::hardware_concurrency(), 1u, kMostDefaultThreads);
    }

    void SetThreadCount(unsigned count) { chosenThreads.store(count); }

    // Lets every thread finish what it runs, then joins them.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping.store(true);
            workAvailable.notify_all();
        }
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

private:
    struct Slot {
        std::atomic<Job*> job{nullptr};
        std::atomic<int> inside{0};
        std::atomic<bool> free{true};
    };

    Slot* TakeSlot() {
        for (Slot& slot : slots) {
            bool expected = true;
            if (slot.free.load() && slot.free.compare_exchange_strong(expected, false)) return &slot;
        }
        return nullptr;
    }

    void StartWorkers(unsigned wanted) {
        if (started.load() >= wanted) return;
        std::lock_guard<std::mutex> lock(mutex);
        while (workers.size() < wanted) workers.emplace_back([this] { Work(); });
        started.store(static_cast<unsigned>(workers.size()));
    }

    // Helps with every open job it finds; true when it found one.
    bool HelpOnce() {
        bool helped = false;
        for (Slot& slot : slots) {
            if (slot.job.load() == nullptr) continue;
            slot.inside.fetch_add(1);
            if (Job* job = slot.job.load()) {
                job->RunPieces();
                helped = true;
            }
            slot.inside.fetch_sub(1);
        }
        return helped;
    }

    void Work() {
        auto lastWork = std::chrono::steady_clock::now();
        while (!stopping.load()) {
            if (HelpOnce()) {
                lastWork = std::chrono::steady_clock::now();
                continue;
            }
            // Yielding rather than pausing lets a thread of a job that lost
            // its processor have this one.
            std::this_thread::yield();
            if (std::chrono::steady_clock::now() - lastWork < kLookBeforeSleep) continue;
            std::unique_lock<std::mutex> lock(mutex);
            const std::uint64_t seen = wakeups;
            ++sleepers;
            // A job published before this thread counted itself a sleeper
            // is found by the next look, made at once.
            lock.unlock();
            const bool pending = HelpOnce();
            lock.lock();
            if (!pending) workAvailable.wait(lock, [&] { return stopping.load() || wakeups != seen; });
            --sleepers;
            lastWork = std::chrono::steady_clock::now();
        }
    }

    std::array<Slot, kSlots> slots;
    std::mutex mutex;  // guards workers, wakeups and the sleepers' wait
    std::condition_variable workAvailable;
    std::vector<std::thread> workers;
    std::atomic<unsigned> started{0};
    std::uint64_t wakeups = 0;
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> chosenThreads{0};
};

// The pool is never destroyed: when a process ends, Windows ends its threads
// before the library's objects go, and a condition variable that an ended
// thread waited on cannot be destroyed. Its threads are stopped and joined
// when the library unloads.
ComputePool& Pool() {
    static ComputePool* const pool = new ComputePool;
    static const struct Stopper {
        ~Stopper() { pool->Stop(); }
    } stopper;
    return *pool;
}

}  // namespace

void RunInParallel(std::size_t count, const std::function<void(std::size_t)>& piece) { Pool().Run(count, piece); }

unsigned ComputeThreadCount() { return Pool().ThreadCount(); }

void SetComputeThreadCount(unsigned count) { Pool().SetThreadCount(count); }

}  // namespace nebu
