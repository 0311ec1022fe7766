// The LZF decompressor: literal runs and back-references, short and long,
// overlapping runs, streams split anywhere between calls, and every token
// that would read or write outside the buffers refused at its offset.
#include "inputs/lzf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nebutool::LzfDecoder;

using Bytes = std::vector<unsigned char>;

struct Decoded {
    Bytes output;
    std::size_t used = 0;
    std::string fault;
};

Decoded Decode(const Bytes& stream, std::size_t capacity) {
    Decoded decoded;
    decoded.output.assign(capacity, 0);
    LzfDecoder decoder(decoded.output.data(), capacity);
    const LzfDecoder::Result result = decoder.Decode(stream.data(), stream.size());
    decoded.used = result.used;
    decoded.fault = result.fault == nullptr ? "" : result.fault;
    decoded.output.resize(decoder.Written());
    return decoded;
}

TEST(Lzf, TokensGiveTheirBytes) {
    struct Case {
        std::string name;
        Bytes stream;
        Bytes output;
    };
    const std::vector<Case> cases = {
        {"one literal", {0x00, 'a'}, {'a'}},
        {"longest literal run",
         [] {
             Bytes stream{31};
             for (unsigned char c = 0; c < 32; ++c) stream.push_back(c);
             return stream;
         }(),
         [] {
             Bytes output;
             for (unsigned char c = 0; c < 32; ++c) output.push_back(c);
             return output;
         }()},
        {"short back-reference", {0x02, 'a', 'b', 'c', 0x20, 0x02}, {'a', 'b', 'c', 'a', 'b', 'c'}},
        {"overlapping run", {0x00, 'x', 0xA0, 0x00}, Bytes(8, 'x')},
        {"long back-reference",
         {0x01, 'a', 'b', 0xE0, 0x01, 0x01},
         Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}},
        {"far back-reference",
         [] {
             Bytes stream;
             for (int run = 0; run < 9; ++run) {
                 stream.push_back(31);
                 for (int i = 0; i < 32; ++i) stream.push_back(static_cast<unsigned char>(run * 32 + i));
             }
             // 3 bytes from 288 back: distance 288 = (1 << 8 | 31) + 1.
             stream.insert(stream.end(), {0x21, 31});
             return stream;
         }(),
         [] {
             Bytes output;
             for (int i = 0; i < 288; ++i) output.push_back(static_cast<unsigned char>(i));
             output.insert(output.end(), {0, 1, 2});
             return output;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = Decode(c.stream, c.output.size());
        EXPECT_EQ(decoded.fault, "");
        EXPECT_EQ(decoded.used, c.stream.size());
        EXPECT_EQ(decoded.output, c.output);
    }
}

TEST(Lzf, AStreamSplitAnywhereDecodesTheSame) {
    const Bytes stream = {0x03, 'a', 'b', 'c', 'd', 0xE0, 0x02, 0x03, 0x20, 0x00, 0x01, 'z', 'y'};
    const Decoded whole = Decode(stream, 64);
    ASSERT_EQ(whole.fault, "");
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        Bytes output(64);
        LzfDecoder decoder(output.data(), output.size());
        const LzfDecoder::Result first = decoder.Decode(stream.data(), split);
        ASSERT_EQ(first.fault, nullptr);
        // What the first call left, a cut token, starts the second.
        Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(first.used), stream.end());
        const LzfDecoder::Result second = decoder.Decode(rest.data(), rest.size());
        ASSERT_EQ(second.fault, nullptr);
        EXPECT_EQ(second.used, rest.size());
        output.resize(decoder.Written());
        EXPECT_EQ(output, whole.output);
    }
}

TEST(Lzf, TokensOutsideTheBuffersAreFaults) {
    struct Case {
        std::string name;
        Bytes stream;
        std::size_t capacity;
        std::size_t at;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"back-reference at the start", {0x20, 0x00}, 16, 0, "a back-reference points before the start of the data"},
        {"back-reference too far",
         {0x01, 'a', 'b', 0x20, 0x02},
         16,
         3,
         "a back-reference points before the start of the data"},
        {"long back-reference too far",
         {0x00, 'a', 0xE1, 0x05, 0x00},
         1000,
         2,
         "a back-reference points before the start of the data"},
        {"literal past the end", {0x03, 'a', 'b', 'c', 'd'}, 3, 0, "a literal run goes past the uncompressed size"},
        {"back-reference past the end",
         {0x01, 'a', 'b', 0x20, 0x01},
         4,
         3,
         "a back-reference goes past the uncompressed size"},
        {"nothing to write into", {0x00, 'a'}, 0, 0, "a literal run goes past the uncompressed size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = Decode(c.stream, c.capacity);
        EXPECT_EQ(decoded.fault, c.fault);
        EXPECT_EQ(decoded.used, c.at);
    }
}

TEST(Lzf, ACutTokenIsLeftUnused) {
    for (const Bytes& stream :
         {Bytes{0x00, 'a', 0x05, 'b', 'c'}, Bytes{0x00, 'a', 0xE0}, Bytes{0x00, 'a', 0xE0, 0x01}}) {
        const Decoded decoded = Decode(stream, 64);
        EXPECT_EQ(decoded.fault, "");
        EXPECT_EQ(decoded.used, 2u);
        EXPECT_EQ(decoded.output, Bytes{'a'});
    }
}

}  // namespace
