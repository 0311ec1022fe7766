// Framing of the headers stored in archive files.
//
// Every header is written as a 16-byte frame followed by its payload, all
// numbers little-endian:
//
//   offset  size  field
//   0       8     type identifier of the header class
//   8       4     version the payload was written in
//   12      4     payload size in bytes (n)
//   16      n     payload, as the header class encodes it for that version
//
// The frame is part of the archive format: a reader recognises a header by
// its type identifier, learns the version, and can step over a payload whose
// version it does not know.
#pragma once

#include <cstdint>

#include "foundation/byte_codec.h"
#include "foundation/file_streams.h"

namespace qkbase {

class IOHeader {
public:
    static constexpr std::uint32_t kFrameSize = 16;

    IOHeader() = default;
    IOHeader(const IOHeader&) = default;
    IOHeader& operator=(const IOHeader&) = default;
    IOHeader(IOHeader&&) = default;
    IOHeader& operator=(IOHeader&&) = default;

    // Writes the frame and the payload in the current version at the stream's
    // position. Returns the bytes written.
    unsigned Write(IOutFileStream* stream) const;

    // The same in `version`. With `rememberVersion` the header afterwards
    // reports `version` from GetReadVersion(), as if it had been read back.
    unsigned Write(IOutFileStream* stream, unsigned version, bool rememberVersion);

    // Exactly the bytes Write() emits for the current contents.
    unsigned HeaderSize() const;

    // Reads one header of this class at the stream's position. Returns the
    // bytes consumed, or 0 when no complete header of this class is there (the
    // stream is then put back where it was and IsValid() is false). Exceptions
    // of the payload decoder pass through.
    unsigned Read(IInFileStream* stream);

    bool IsValid() const { return valid; }
    unsigned GetReadVersion() const { return readVersion; }

protected:
    ~IOHeader() = default;

    virtual std::uint64_t TypeIdentifier() const = 0;
    // Bytes WritePayload emits for `version` with the current contents.
    virtual std::uint32_t PayloadSize(std::uint32_t version) const = 0;
    virtual std::uint32_t CurrentVersion() const = 0;
    // Decodes a payload written in `version`; false when it is malformed.
    virtual bool ReadPayload(nebu::ByteReader& payload, std::uint32_t version) = 0;
    virtual void WritePayload(nebu::ByteWriter& payload, std::uint32_t version) const = 0;

private:
    unsigned WriteFramed(IOutFileStream* stream, std::uint32_t version) const;

    std::uint32_t readVersion = 0;
    bool valid = false;
};

// Supplies the per-class constants from the derived class:
//   static constexpr std::uint64_t kTypeIdentifier;
//   static constexpr std::uint32_t kCurrentVersion;
template <class T>
class IOHeader_CRTP : public IOHeader {
protected:
    ~IOHeader_CRTP() = default;

    std::uint64_t TypeIdentifier() const override { return T::kTypeIdentifier; }
    std::uint32_t CurrentVersion() const override { return T::kCurrentVersion; }
};

}  // namespace qkbase
