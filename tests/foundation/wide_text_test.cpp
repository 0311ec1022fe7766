#include "foundation/wide_text.h"

#include <gtest/gtest.h>

namespace {

using namespace nebu;

struct Sample {
    std::wstring wide;
    std::string utf8;
    std::u16string utf16;
};

TEST(WideText, ConvertsEveryPlaneBothWays) {
    const Sample samples[] = {
        {L"", "", u""},
        {L"a/b.nebu", "a/b.nebu", u"a/b.nebu"},
        {L"caf\u00e9", "caf\xc3\xa9", u"caf\u00e9"},
        {L"\u70b9\u7fa4", "\xe7\x82\xb9\xe7\xbe\xa4", u"\u70b9\u7fa4"},
        {L"\U0001F600x", "\xf0\x9f\x98\x80x", u"\U0001F600x"},
    };
    for (const Sample& sample : samples) {
        EXPECT_EQ(WideToUtf8(sample.wide), sample.utf8);
        EXPECT_EQ(Utf8ToWide(sample.utf8), sample.wide);
        EXPECT_EQ(WideToUtf16(sample.wide), sample.utf16);
        EXPECT_EQ(Utf16ToWide(sample.utf16), sample.wide);
    }
}

TEST(WideText, UnpairedSurrogatesSurviveUtf16) {
    const std::u16string units = {u'a', char16_t(0xD800), u'b', char16_t(0xDC01)};
    EXPECT_EQ(WideToUtf16(Utf16ToWide(units)), units);
    EXPECT_EQ(Utf8ToWide(WideToUtf8(Utf16ToWide(units))), Utf16ToWide(units));
}

TEST(WideText, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(Utf8ToWide("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(Utf8ToWide("\xe7\x82"), L"\uFFFD\uFFFD");  // cut short
    EXPECT_EQ(Utf8ToWide("\xc0\xaf"), L"\uFFFD\uFFFD");  // overlong '/'
}

}  // namespace
