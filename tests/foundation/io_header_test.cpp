/*
 * Checks how a header class is framed in a stream: type identifier, version and payload size,
 * followed by a payload the class encodes itself. SampleHeader supplies a payload that changes
 * with the version, and the tests send it through an OutMemoryStream and back through a
 * MemoryInStream. Damaged or foreign frames must yield 0 and an invalid header. The last test
 * covers the seek and overwrite rules of the output stream on its own.
 */
#include "foundation/io_header.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/out_memory_stream.h"
#include "support/memory_in_stream.h"

namespace {

using nebu::test::MemoryInStream;

// A header with a number in every version from 3 on and a text from 7 on.
class SampleHeader final : public qkbase::IOHeader_CRTP<SampleHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0x0123456789ABCDEF;
    static constexpr std::uint32_t kCurrentVersion = 7;

    std::uint32_t number = 0;
    std::u16string label;

private:
    // Must match what WritePayload emits for the same version, since the size goes into the frame.
    // Version 7 with "ab" gives 4 for the number, 4 for the count and 2 * 2 for the text, so 12.
    std::uint32_t PayloadSize(std::uint32_t version) const override {
        if (version < 3) return 0;
        return version < 7 ? 4 : static_cast<std::uint32_t>(8 + 2 * label.size());
    }
    bool ReadPayload(nebu::ByteReader& payload, std::uint32_t version) override {
        if (version < 3) return true;
        // Decoded into locals first; the members change only after the whole payload was accepted,
        // so a refused frame leaves the header as it was.
        std::uint32_t readNumber = 0;
        if (!payload.U32(readNumber)) return false;
        std::u16string readLabel;
        if (version >= 7) {
            std::uint32_t count = 0;
            // Compares the count with the bytes left before resizing, so a false count cannot
            // cause a huge allocation. It also means the reads in the loop below cannot run out,
            // which is why their results are not checked.
            if (!payload.U32(count) || count > payload.Remaining() / 2) return false;
            readLabel.resize(count);
            for (char16_t& unit : readLabel) {
                std::uint16_t value = 0;
                payload.U16(value);
                unit = value;
            }
        }
        number = readNumber;
        // Versions 3 to 6 carry no label, so reading one clears any earlier text.
        label = readLabel;
        return true;
    }
    void WritePayload(nebu::ByteWriter& payload, std::uint32_t version) const override {
        if (version < 3) return;
        payload.U32(number);
        if (version < 7) return;
        payload.U32(static_cast<std::uint32_t>(label.size()));
        for (char16_t unit : label) payload.U16(unit);
    }
};

// Another class, to show that a frame is recognised by its type identifier.
class OtherHeader final : public qkbase::IOHeader_CRTP<OtherHeader> {
public:
    static constexpr std::uint64_t kTypeIdentifier = 0xFEDCBA9876543210;
    static constexpr std::uint32_t kCurrentVersion = 7;

private:
    std::uint32_t PayloadSize(std::uint32_t) const override { return 0; }
    bool ReadPayload(nebu::ByteReader&, std::uint32_t) override { return true; }
    void WritePayload(nebu::ByteWriter&, std::uint32_t) const override {}
};

std::string Bytes(const qkbase::OutMemoryStream& stream) {
    // The explicit length keeps zero bytes, which occur in nearly every field.
    return std::string(stream.GetBuffer(), stream.BufferSize());
}

std::string Encoded(const SampleHeader& header) {
    qkbase::OutMemoryStream stream;
    header.Write(&stream);
    return Bytes(stream);
}

SampleHeader Sample() {
    SampleHeader header;
    header.number = 0x11223344;
    header.label = u"ab";
    return header;
}

TEST(IOHeader, FramesThePayloadWithTypeVersionAndSize) {
    // Numbers are little-endian. The label's text is a separate literal because a hex escape would
    // swallow the following "a" as another digit. The length 28 is passed since the bytes contain
    // zeros: 16 for the frame fields plus 12 of payload.
    const std::string expected(
        "\xEF\xCD\xAB\x89\x67\x45\x23\x01"  // type identifier
        "\x07\x00\x00\x00"                  // version
        "\x0C\x00\x00\x00"                  // payload size
        "\x44\x33\x22\x11"                  // number
        "\x02\x00\x00\x00" "a\0b\0",        // label
        28);
    const SampleHeader header = Sample();
    EXPECT_EQ(Encoded(header), expected);
    EXPECT_EQ(header.HeaderSize(), expected.size());
}

TEST(IOHeader, ReadsBackWhatItWrote) {
    MemoryInStream in(Encoded(Sample()));
    SampleHeader header;
    EXPECT_EQ(header.Read(&in), 28u);
    EXPECT_TRUE(header.IsValid());
    EXPECT_EQ(header.GetReadVersion(), 7u);
    EXPECT_EQ(header.number, 0x11223344u);
    EXPECT_EQ(header.label, u"ab");
    EXPECT_EQ(in.Tell(), 28u);
}

TEST(IOHeader, WritesAndReadsAnotherVersion) {
    SampleHeader written = Sample();
    qkbase::OutMemoryStream out;
    // Version 3 drops the label: 16 + 4 = 20 bytes. The last argument decides whether the header
    // takes over the written version, so the write of version 9 below leaves it at 3.
    EXPECT_EQ(written.Write(&out, 3, true), 20u);
    EXPECT_EQ(written.GetReadVersion(), 3u);
    EXPECT_EQ(written.Write(&out, 9, false), 28u);
    EXPECT_EQ(written.GetReadVersion(), 3u);

    MemoryInStream in(Bytes(out));
    SampleHeader first;
    SampleHeader second;
    ASSERT_NE(first.Read(&in), 0u);
    ASSERT_NE(second.Read(&in), 0u);
    EXPECT_EQ(first.GetReadVersion(), 3u);
    EXPECT_EQ(first.number, 0x11223344u);
    EXPECT_TRUE(first.label.empty());
    // A version above the class's current 7 is still read, with the newest layout the class knows.
    EXPECT_EQ(second.GetReadVersion(), 9u);
    EXPECT_EQ(second.label, u"ab");
}

TEST(IOHeader, RefusesEveryCutFrameAndRewinds) {
    const std::string whole = Encoded(Sample());
    // Cuts fall inside each frame field as well as inside the payload, and all must rewind to
    // where the read began.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        MemoryInStream in(whole.substr(0, length));
        SampleHeader header;
        EXPECT_EQ(header.Read(&in), 0u) << length;
        EXPECT_FALSE(header.IsValid()) << length;
        EXPECT_EQ(in.Tell(), 0u) << length;
        EXPECT_EQ(header.number, 0u) << length;
    }
}

TEST(IOHeader, RefusesAFrameOfAnotherClass) {
    qkbase::OutMemoryStream out;
    // Same version number as SampleHeader, so the type identifier has to be what rejects it.
    OtherHeader().Write(&out);
    MemoryInStream in(Bytes(out));
    SampleHeader header;
    EXPECT_EQ(header.Read(&in), 0u);
    EXPECT_FALSE(header.IsValid());
}

TEST(IOHeader, AbsurdSizeFailsWithoutReadingAheadOfTheStream) {
    std::string bytes = Encoded(Sample());
    // Bytes 12 to 15 hold the payload size, which becomes 0xFFFFFFF0. The stream is far shorter,
    // and no single read may ask for more than 1 MiB on the strength of that number.
    bytes.replace(12, 4, "\xF0\xFF\xFF\xFF", 4);
    MemoryInStream in(bytes);
    SampleHeader header;
    EXPECT_EQ(header.Read(&in), 0u);
    EXPECT_FALSE(header.IsValid());
    EXPECT_LE(in.LargestRead(), 1u << 20);
}

TEST(IOHeader, RefusesAPayloadItsClassCannotDecode) {
    std::string bytes = Encoded(Sample());
    // Offset 20 is the label count: 16 bytes of frame, then 4 of number. The frame itself stays
    // complete, so the refusal comes from ReadPayload.
    bytes[20] = '\x09';  // the label claims 9 code units, the payload holds 2
    MemoryInStream in(bytes);
    SampleHeader header;
    EXPECT_EQ(header.Read(&in), 0u);
    EXPECT_FALSE(header.IsValid());
    EXPECT_TRUE(header.label.empty());
}

TEST(OutMemoryStream, OverwritesGrowsAndSeeksWithinWhatWasWritten) {
    qkbase::OutMemoryStream stream;
    stream.Write("abcdef", 6);
    EXPECT_TRUE(stream.SeekAbsolute(2));
    stream.Write("XY", 2);
    EXPECT_EQ(Bytes(stream), "abXYef");
    EXPECT_EQ(stream.Tell(), 4u);
    EXPECT_TRUE(stream.SeekForward(1));
    // Starts at 5, so it replaces "f" and extends the buffer from 6 to 8 bytes.
    stream.Write("123", 3);
    EXPECT_EQ(Bytes(stream), "abXYe123");
    // The end, 8, is the furthest position allowed. Failed seeks leave the position alone, as the
    // step back by 8 to 0 confirms.
    EXPECT_FALSE(stream.SeekAbsolute(9));
    EXPECT_FALSE(stream.SeekForward(1));
    EXPECT_FALSE(stream.SeekBackward(9));
    EXPECT_TRUE(stream.SeekBackward(8));
    EXPECT_EQ(stream.Tell(), 0u);
    EXPECT_EQ(stream.BufferSize(), 8u);
}

}  // namespace
