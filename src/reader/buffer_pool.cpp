/*
 * Lends pairs of level buffers to requests and keeps them filed under key and path in between. A
 * pair moves from the free list to the front of the in-use list when it is acquired, is marked
 * busy until EndBufferPairUse, and returns to the free list on release or cleanup. Functions that
 * touch the lists take the pool's recursive mutex. A level counts as cached only while the
 * engine's cache word and the buffer's level agree, so both sides are reset whenever a pair
 * changes user or memory.
 */
#include "reader/buffer_pool.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/platform.h"
#include "reader/nebu_file_reader.h"

namespace nebu {
namespace {

struct BufferPair {
    int key = 0;
    std::wstring path;
    // Engines of one key and path share the pair; each keeps its own level
    // cache, which is only good while it was the last one to use the pair.
    const NEBUFileReaderV2* lastUser = nullptr;
    // Lent to a running request: never freed, taken away or lent twice.
    bool busy = false;
    // Both point to records owned by BufferPool::buffers, so copying a pair between the lists
    // copies the pointers and leaves the memory where it is.
    LevelBuffer* bufferA = nullptr;
    LevelBuffer* bufferB = nullptr;
};

struct BufferPool {
    std::vector<BufferPair> freePairs;
    std::deque<BufferPair> pairsInUse;  // most recently used first
    // The buffer records live as long as the process; only memory comes and goes.
    std::vector<std::unique_ptr<LevelBuffer>> buffers;
};

BufferPool& Pool() {
    static BufferPool pool;
    return pool;
}

// Also resets the level, so nothing can take the buffer as still holding one. Calling it on a
// buffer without memory is harmless.
void FreeMemory(LevelBuffer& buffer) {
    if (buffer.memory != nullptr) ActivePlatform().ReleaseMemory(buffer.memory, buffer.reservedSize);
    buffer.memory = nullptr;
    buffer.level = kNoLevel;
    buffer.reservedSize = 0;
    buffer.committedSize = 0;
}

// The buffer must hold no memory, as its pointer is overwritten. On success the range is only
// reserved; EnsureCommitted makes it usable.
bool Reserve(LevelBuffer& buffer, std::uint64_t size) {
    if (size == 0) return false;
    buffer.memory = static_cast<char*>(ActivePlatform().ReserveMemory(static_cast<std::size_t>(size)));
    if (buffer.memory == nullptr) return false;
    buffer.reservedSize = size;
    buffer.committedSize = 0;
    return true;
}

void ClearLevelCache(FileParameters& params) {
    for (LevelRecord& level : params.tables.levels) {
        level.ForgetCache();
    }
}

// Leaves the pair in whichever list it is in; the caller moves it. The link between the two
// buffers stays.
void FreePair(BufferPair& pair) {
    pair.busy = false;
    pair.key = 0;
    pair.path.clear();
    pair.lastUser = nullptr;
    FreeMemory(*pair.bufferA);
    FreeMemory(*pair.bufferB);
}

// The caller holds BufferPoolMutex. Erasing from or pushing to the deque invalidates the iterator,
// which is why callers copy the pair before moving it.
std::deque<BufferPair>::iterator FindInUse(int key, const std::wstring& path) {
    auto& inUse = Pool().pairsInUse;
    return std::find_if(inUse.begin(), inUse.end(),
                        [&](const BufferPair& pair) { return pair.key == key && pair.path == path; });
}

}  // namespace

std::recursive_mutex& BufferPoolMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

void EnsureBufferPool() {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    BufferPool& pool = Pool();
    // Pairs in either list mean the pool is already built, even when all of them are lent out.
    if (!pool.freePairs.empty() || !pool.pairsInUse.empty()) return;
    for (std::size_t i = 0; i < kBufferPairCount; ++i) {
        pool.buffers.push_back(std::make_unique<LevelBuffer>());
        LevelBuffer* a = pool.buffers.back().get();
        pool.buffers.push_back(std::make_unique<LevelBuffer>());
        LevelBuffer* b = pool.buffers.back().get();
        a->next = b;
        b->next = a;
        pool.freePairs.push_back(BufferPair{0, std::wstring(), nullptr, false, a, b});
    }
}

// Tries three sources in turn: the pair already filed for this key and path, a free pair, then the
// least recently used idle pair of another archive. Whichever is chosen moves to the front of the
// in-use list.
bool AcquireBufferPair(NEBUFileReaderV2& engine, unsigned firstLevel) {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    BufferPool& pool = Pool();
    FileParameters& params = *engine.params;

    const auto own = FindInUse(engine.key, engine.path);
    // Another request on the same key and path is reading from the pair, and lending it twice
    // would let one overwrite the other's levels.
    if (own != pool.pairsInUse.end() && own->busy) return false;
    if (own != pool.pairsInUse.end() && own->lastUser != &engine) {
        // Another engine of the archive used the pair last: start afresh.
        BufferPair pair = *own;
        pool.pairsInUse.erase(own);
        pair.lastUser = &engine;
        params.bufferA = pair.bufferA;
        params.bufferB = pair.bufferB;
        engine.currentBuffer = pair.bufferA;
        const bool usable = pair.bufferA->memory != nullptr && pair.bufferB->memory != nullptr;
        pair.busy = usable;
        pool.pairsInUse.push_front(pair);
        if (!usable) return false;
        // This engine's cache words date from before the other engine loaded its levels, so they
        // no longer tell what the buffers hold.
        ClearLevelCache(params);
        pair.bufferA->level = kNoLevel;
        pair.bufferB->level = kNoLevel;
        return true;
    }
    if (own != pool.pairsInUse.end()) {
        BufferPair pair = *own;
        // With firstLevel 3, the request starts on B only if B holds level 3 and the level's cache
        // word is set; otherwise it starts on A.
        const bool secondHoldsFirst = pair.bufferB->level == firstLevel && firstLevel < params.tables.levels.size() &&
                                      params.tables.levels[firstLevel].cacheWord != 0;
        engine.currentBuffer = secondHoldsFirst ? pair.bufferB : pair.bufferA;
        pair.busy = true;
        pool.pairsInUse.erase(own);
        pool.pairsInUse.push_front(pair);
        return true;
    }

    BufferPair pair;
    if (!pool.freePairs.empty()) {
        pair = pool.freePairs.back();
        pool.freePairs.pop_back();
    } else {
        // The least recently used pair that no request is reading from.
        const auto idle = std::find_if(pool.pairsInUse.rbegin(), pool.pairsInUse.rend(),
                                       [](const BufferPair& candidate) { return !candidate.busy; });
        if (idle == pool.pairsInUse.rend()) return false;
        pair = *idle;
        // A reverse iterator's base() is the element after it, so it is advanced once to erase the
        // very pair copied above.
        pool.pairsInUse.erase(std::next(idle).base());
    }
    pair.key = engine.key;
    pair.path = engine.path;
    pair.lastUser = &engine;
    params.bufferA = pair.bufferA;
    params.bufferB = pair.bufferB;
    engine.currentBuffer = pair.bufferA;

    const std::uint64_t size = params.tables.maxLevelBytes;
    // Memory is kept when A's reservation has exactly the size needed. A pair reserved at 1 MiB
    // and taken for an archive whose largest level is 2 MiB is freed and reserved anew.
    if (pair.bufferA->memory != nullptr && pair.bufferA->reservedSize != size) {
        FreeMemory(*pair.bufferA);
        FreeMemory(*pair.bufferB);
    }
    if (pair.bufferA->memory == nullptr) {
        Reserve(*pair.bufferA, size);
        Reserve(*pair.bufferB, size);
        pair.bufferA->next = pair.bufferB;
        pair.bufferB->next = pair.bufferA;
    }
    const bool usable = pair.bufferA->memory != nullptr && pair.bufferB->memory != nullptr;
    pair.busy = usable;
    // Filed even when the reservation failed, so the pair is not lost to the pool; not being busy,
    // it can be taken by a later request.
    pool.pairsInUse.push_front(pair);
    if (!usable) return false;

    ClearLevelCache(params);
    pair.bufferA->level = kNoLevel;
    pair.bufferB->level = kNoLevel;
    return true;
}

void EndBufferPairUse(NEBUFileReaderV2& engine) {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    const auto own = FindInUse(engine.key, engine.path);
    if (own != Pool().pairsInUse.end()) own->busy = false;
}

void ReleaseBufferPair(NEBUFileReaderV2& engine) {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    BufferPool& pool = Pool();
    // After a cleanup there may be no pair to find, which is not an error.
    const auto own = FindInUse(engine.key, engine.path);
    // A pair shared with an engine whose request runs goes back later.
    if (own == pool.pairsInUse.end() || own->busy) return;
    BufferPair pair = *own;
    pool.pairsInUse.erase(own);
    FreePair(pair);
    pool.freePairs.push_back(pair);
}

// Later lookups compare with the engine's own path, so that has to change to `to` as well.
void RefilePair(int key, const std::wstring& from, const std::wstring& to) {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    const auto own = FindInUse(key, from);
    if (own != Pool().pairsInUse.end()) own->path = to;
}

// Returns nothing: when no memory can be had, the buffer ends with null memory, which the caller
// has to check.
void EnsureCommitted(LevelBuffer& buffer, std::uint64_t size) {
    if (buffer.memory == nullptr) return;
    Platform& platform = ActivePlatform();
    if (size <= buffer.reservedSize && platform.CommitMemory(buffer.memory, static_cast<std::size_t>(size))) {
        buffer.committedSize = size;
        return;
    }
    if (size == 0) return;
    // The reservation cannot hold it: start over with a fresh range.
    FreeMemory(buffer);
    // Rounded up to whole 4096-byte units, with a floor of 65536: 5000 gives 8192 and so 65536,
    // while 70000 gives 73728.
    const std::uint64_t fresh = std::max<std::uint64_t>((size + 4095) / 4096 * 4096, 65536);
    if (!Reserve(buffer, fresh)) return;
    if (platform.CommitMemory(buffer.memory, static_cast<std::size_t>(fresh))) {
        buffer.committedSize = fresh;
    } else {
        FreeMemory(buffer);
    }
}

void InvalidatePairLevels(FileParameters& params) {
    for (LevelBuffer* buffer : {params.bufferA, params.bufferB}) {
        if (buffer == nullptr || buffer->level == kNoLevel) continue;
        // The buffer may hold a level number that the present tables do not have, for instance
        // after they were replaced by a shorter one.
        if (buffer->level < params.tables.levels.size()) {
            params.tables.levels[buffer->level].ForgetCache();
        }
        buffer->level = kNoLevel;
    }
}

void CleanupInternalBuffers() {
    std::lock_guard<std::recursive_mutex> lock(BufferPoolMutex());
    BufferPool& pool = Pool();
    std::deque<BufferPair> busy;
    for (BufferPair& pair : pool.pairsInUse) {
        if (pair.busy) {
            // Busy pairs are collected in their old order, so the most recently used still comes
            // first.
            busy.push_back(pair);
            continue;
        }
        FreePair(pair);
        pool.freePairs.push_back(pair);
    }
    pool.pairsInUse = std::move(busy);
}

// Both the level and the address must match: a cache word kept from a buffer since reloaded or
// freed fails the test.
bool HoldsLevel(const FileParameters& params, std::uint32_t level, std::uint64_t cacheWord) {
    for (const LevelBuffer* buffer : {params.bufferA, params.bufferB}) {
        if (buffer != nullptr && buffer->level == level && reinterpret_cast<std::uint64_t>(buffer->memory) == cacheWord) {
            return true;
        }
    }
    return false;
}

}  // namespace nebu
