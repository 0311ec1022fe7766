#include "foundation/io_header.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace qkbase {
namespace {

// A payload is read in steps of this size, so a frame that claims more bytes
// than the stream holds costs at most one step of memory before it fails.
constexpr std::uint64_t kPayloadReadStep = 1u << 20;

bool ReadPayloadBytes(IInFileStream* stream, std::uint32_t size, std::vector<std::uint8_t>& payload) {
    payload.clear();
    while (payload.size() < size) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - payload.size(), kPayloadReadStep));
        const std::size_t had = payload.size();
        payload.resize(had + step);
        if (!stream->Read(payload.data() + had, step)) return false;
    }
    return true;
}

}  // namespace

unsigned IOHeader::Write(IOutFileStream* stream) const { return WriteFramed(stream, CurrentVersion()); }

unsigned IOHeader::Write(IOutFileStream* stream, unsigned version, bool rememberVersion) {
    const unsigned written = WriteFramed(stream, version);
    if (rememberVersion) readVersion = version;
    return written;
}

unsigned IOHeader::HeaderSize() const { return kFrameSize + PayloadSize(CurrentVersion()); }

unsigned IOHeader::WriteFramed(IOutFileStream* stream, std::uint32_t version) const {
    const std::uint32_t payloadSize = PayloadSize(version);
    std::vector<std::uint8_t> bytes(kFrameSize + static_cast<std::size_t>(payloadSize));

    nebu::ByteWriter frame(bytes.data(), kFrameSize);
    frame.U64(TypeIdentifier());
    frame.U32(version);
    frame.U32(payloadSize);

    nebu::ByteWriter payload(bytes.data() + kFrameSize, payloadSize);
    WritePayload(payload, version);
    assert(payload.Written() == payloadSize && !payload.Overflowed());

    stream->Write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return static_cast<unsigned>(bytes.size());
}

unsigned IOHeader::Read(IInFileStream* stream) {
    valid = false;
    const std::uint64_t start = stream->Tell();
    auto refuse = [&] {
        stream->SeekAbsolute(start);
        return 0u;
    };

    std::uint8_t frame[kFrameSize];
    if (!stream->Read(frame, kFrameSize)) return refuse();
    nebu::ByteReader fields(frame, kFrameSize);
    std::uint64_t type = 0;
    std::uint32_t version = 0;
    std::uint32_t payloadSize = 0;
    fields.U64(type);
    fields.U32(version);
    fields.U32(payloadSize);
    // The whole header's size must stay countable in the unsigned result.
    if (type != TypeIdentifier() || payloadSize > ~0u - kFrameSize) return refuse();

    std::vector<std::uint8_t> payload;
    if (!ReadPayloadBytes(stream, payloadSize, payload)) return refuse();

    readVersion = version;
    nebu::ByteReader reader(payload.data(), payload.size());
    if (!ReadPayload(reader, version)) return refuse();
    valid = true;
    return kFrameSize + payloadSize;
}

}  // namespace qkbase
