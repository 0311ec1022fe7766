#include "foundation/streaming_copy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define NEBU_STREAMING_STORES 1
#endif

namespace nebu {
namespace {

// Below this a plain copy costs less than the fence that ends a streamed one.
constexpr std::size_t kSmallestStreamedCopy = 4096;

}  // namespace

void CopyPastCaches(void* to, const void* from, std::size_t bytes) {
#ifdef NEBU_STREAMING_STORES
    if (bytes >= kSmallestStreamedCopy) {
        auto* target = static_cast<unsigned char*>(to);
        const auto* source = static_cast<const unsigned char*>(from);
        // Streamed stores need 16-byte aligned targets: the bytes before the
        // first such address go the plain way, as do those after the last
        // whole 64 bytes.
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(target) & 15)) & 15;
        std::memcpy(target, source, head);
        target += head;
        source += head;
        bytes -= head;
        std::size_t at = 0;
        for (; at + 64 <= bytes; at += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + at + 48), d);
        }
        std::memcpy(target + at, source + at, bytes - at);
        // Streamed stores are ordered by nothing else: the fence puts them
        // before whatever the caller stores next, its release of a lock
        // included.
        _mm_sfence();
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

}  // namespace nebu
