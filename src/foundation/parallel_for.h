// A parallel loop over chunks run through std::async. std::execution::par is
// not used: the mingw build runs it serially, and libstdc++ on Linux needs TBB
// for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

namespace nebu {

// Calls function(i) for every i in [0, count). The range is split into
// min(hardware threads, count) chunks whose sizes differ by at most one; every
// chunk but the last runs on a thread of its own, the last on the calling
// thread. A chunk stops at its first exception, the other chunks run on; once
// all have finished, the exception of the earliest chunk that raised one is
// rethrown, which is the one a plain loop would have met first.
template <class Index, class Function>
void ParallelForIndex(Index count, Function function) {
    if (!(Index{0} < count)) return;
    const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    const Index chunks = static_cast<unsigned long long>(count) < hardware ? count : static_cast<Index>(hardware);
    const Index chunkSize = static_cast<Index>(count / chunks);
    const Index longerChunks = static_cast<Index>(count % chunks);

    auto runRange = [&function](Index begin, Index end) {
        for (Index i = begin; i < end; ++i) function(i);
    };

    std::vector<std::future<void>> pending;
    pending.reserve(static_cast<std::size_t>(chunks - 1));
    Index begin = 0;
    for (Index chunk = 0; chunk + 1 < chunks; ++chunk) {
        const Index end = static_cast<Index>(begin + chunkSize + (chunk < longerChunks ? 1 : 0));
        pending.push_back(std::async(std::launch::async, runRange, begin, end));
        begin = end;
    }

    std::exception_ptr lastChunkError;
    try {
        runRange(begin, count);
    } catch (...) {
        lastChunkError = std::current_exception();
    }
    std::exception_ptr firstError;
    for (std::future<void>& chunk : pending) {
        try {
            chunk.get();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (!firstError) firstError = lastChunkError;
    if (firstError) std::rethrow_exception(firstError);
}

// Calls function(*it) for every element of [first, last), split into chunks
// as ParallelForIndex does.
template <class Iterator, class Function>
void ParallelForEach(Iterator first, Iterator last, Function function) {
    using Difference = typename std::iterator_traits<Iterator>::difference_type;
    ParallelForIndex(std::distance(first, last), [first, &function](Difference i) { function(first[i]); });
}

}  // namespace nebu
