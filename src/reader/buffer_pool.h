// The process-wide pool of 25 buffer pairs into which reader engines load
// levels: one buffer is delivered from while the next level is read into the
// other. A pair stays with an archive across requests (most recently used
// first), so repeated requests reuse its memory and its cached levels; when
// no pair is free, the least recently used one changes hands.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace nebu {

class NEBUFileReaderV2;
struct FileParameters;

constexpr std::uint32_t kNoLevel = 0xFFFFFFFF;
constexpr std::size_t kBufferPairCount = 25;

// Address space reserved once at the size of the archive's largest level and
// committed as larger levels need it, so growing never moves it.
struct LevelBuffer {
    std::uint32_t level = kNoLevel;  // the level held, or none
    char* memory = nullptr;
    std::uint64_t reservedSize = 0;
    std::uint64_t committedSize = 0;
    LevelBuffer* next = nullptr;  // the other buffer of the pair
};

std::recursive_mutex& BufferPoolMutex();

// Creates the pairs when the pool has none.
void EnsureBufferPool();

// Lends the engine a pair (its own if it still has one) for a request and
// points `currentBuffer` at the buffer to load `firstLevel` into. The pair is
// the request's until EndBufferPairUse. False when no address space can be
// reserved or every pair is in use by a request.
bool AcquireBufferPair(NEBUFileReaderV2& engine, unsigned firstLevel);

// The engine's request is over: its pair may be freed or lent again.
void EndBufferPairUse(NEBUFileReaderV2& engine);

// Gives the engine's pair back and frees its memory, unless a request of an
// engine sharing it is running.
void ReleaseBufferPair(NEBUFileReaderV2& engine);

// An archive moved: the pair lent to it under its old path is its own
// under the new one, cached levels and all.
void RefilePair(int key, const std::wstring& from, const std::wstring& to);

// Makes at least `size` bytes of the buffer usable.
void EnsureCommitted(LevelBuffer& buffer, std::uint64_t size);

// Forgets the levels held by the pair of `params`.
void InvalidatePairLevels(FileParameters& params);

// Frees the memory of every pair that no running request uses; engines whose
// pair went find none of their own at their next request and start afresh.
// Takes only the pool's lock, so it may be called at any moment, from any
// thread, callbacks included.
void CleanupInternalBuffers();

// Whether `level` is still in one of the buffers of `params`' pair at the
// place its cache word names.
bool HoldsLevel(const FileParameters& params, std::uint32_t level, std::uint64_t cacheWord);

}  // namespace nebu
