// Base64, hexadecimal and the UTF-8 / UTF-16 conversions.
#include "toolbox/encoding.h"
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace quillar {
namespace {

TEST(toolboxEncoding, base64DecodeTakesTheValidRunAfterUndoingTheFormEscapes) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"aGk=", "hi"},
        {"aGk%3D", "hi"},
        {"aGk", "hi"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8 junk", "hello"}, // the run ends at the blank; "bG8" gives 2 bytes
        {"a", ""},                 // a single last character gives nothing
        {"%2B%2F%2B%2F", "\xfb\xff\xbf"},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        {"=aGk=", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base64DecodeText(c.text), c.bytes) << c.text;
    EXPECT_EQ(base64DecodeText(nullptr), std::nullopt);
}

TEST(toolboxEncoding, base64EncodeAndDecodeRoundTripEveryLength) {
    EXPECT_EQ(base64EncodeText("hi"), "aGk=");
    EXPECT_EQ(base64EncodeText("hello world"), "aGVsbG8gd29ybGQ=");
    EXPECT_EQ(base64EncodeText(""), "");
    EXPECT_EQ(base64EncodeText(nullptr), std::nullopt);

    std::string data;
    for (int length = 0; length < 70; ++length) {
        const std::string encoded = base64Encode(data.data(), data.size());
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64DecodeText(encoded.c_str()), data) << length;
        data.push_back(static_cast<char>(length * 37 + 200));
    }
}

TEST(toolboxEncoding, hexToBytesPairsCharactersAndCountsOthersAsZero) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(hexToBytes("00ff7Fa0"), (Bytes{0x00, 0xff, 0x7f, 0xa0}));
    EXPECT_EQ(hexToBytes("abc"), (Bytes{0xab}));
    EXPECT_EQ(hexToBytes("zz1g"), (Bytes{0x00, 0x10}));
    EXPECT_EQ(hexToBytes("f"), Bytes{});
    EXPECT_EQ(hexToBytes(nullptr), std::nullopt);
}

TEST(toolboxEncoding, bytesToHexWritesTwoDigitsPerByteAndReadsBack) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(bytesToHex(bytes.data(), bytes.size()), "000fa0ff");
    EXPECT_EQ(bytesToHex(bytes.data(), bytes.size(), true), "000FA0FF");
    EXPECT_EQ(hexToBytes(bytesToHex(bytes.data(), bytes.size()).c_str()), bytes);
    EXPECT_EQ(bytesToHex(bytes.data(), 0), "");
}

TEST(toolboxEncoding, strictBase64IsStandardAndItsReadingExact) {
    using Bytes = std::vector<unsigned char>;
    const Bytes hi{'h', 'i'};
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"aGk=", hi},
        {"aGVsbG8=", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"aGVsbG8h", Bytes{'h', 'e', 'l', 'l', 'o', '!'}},
        {"+/8=", Bytes{0xfb, 0xff}},
        {"AA==", Bytes{0x00}},
        {"aGk", std::nullopt},      // padding missing
        {"aGVsbG8", std::nullopt},  // padding missing
        {"aGk==", std::nullopt},    // too much padding
        {"aG=k", std::nullopt},     // padding inside
        {"aGk=aGk=", std::nullopt}, // padding before the end
        {"====", std::nullopt},
        {"aGl=", std::nullopt}, // bits under the padding not zero
        {"AB==", std::nullopt},
        {"aG k=", std::nullopt}, // whitespace
        {"aGk=\n", std::nullopt},
        {"aGk-", std::nullopt}, // the URL alphabet
        {"a_k=", std::nullopt},
        {"aGk%3D", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(strictBase64Decode(text), expected) << text;

    Bytes data;
    for (int length = 0; length < 40; ++length) {
        const std::string text = base64Of(data);
        EXPECT_EQ(text, base64Encode(data.data(), data.size())) << "one encoder";
        EXPECT_EQ(strictBase64Decode(text), data) << text;
        data.push_back(static_cast<unsigned char>(length * 97 + 200));
    }
    EXPECT_EQ(base64Of(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(toolboxEncoding, strictHexTakesTwoDigitsPerByteAndNothingElse) {
    using Bytes = std::vector<unsigned char>;
    const std::pair<const char*, std::optional<Bytes>> cases[] = {
        {"", Bytes{}},
        {"00ff7Fa0", Bytes{0x00, 0xff, 0x7f, 0xa0}},
        {"abc", std::nullopt},  // odd length
        {"zz", std::nullopt},   // not a digit
        {"0g", std::nullopt},
        {" 0a", std::nullopt},
        {"0x0a", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(strictHexToBytes(text), expected) << text;
    const Bytes bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(strictHexToBytes(bytesToHex(bytes.data(), bytes.size(), true)), bytes);
}

TEST(toolboxEncoding, utfConversionsAreExactAndRefuseInvalidInput) {
    const char* samples[] = {"plain", "K\xc3\xb6rventa \xe4\xb8\xad\xe6\x96\x87",
                             "\xf0\x9f\x94\x91 key", "\xef\xbf\xbf"};
    for (const char* sample : samples) {
        const auto wide = utf8ToWide(sample);
        ASSERT_TRUE(wide) << sample;
        EXPECT_EQ(wideToUtf8(wide->c_str()), sample);
    }
    EXPECT_EQ(utf8ToWide("\xf0\x9f\x94\x91"), std::u16string(u"\U0001F511"));
    EXPECT_EQ(utf8ToWide(""), std::u16string());
    EXPECT_EQ(wideToUtf8(u""), std::nullopt);

    const char* invalidUtf8[] = {
        "\xc0\xaf",         // overlong "/"
        "\xe0\x80\xaf",     // overlong "/" in three bytes
        "\xed\xa0\x80",     // an encoded surrogate
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xc3",             // cut short
        "a\x80",            // lone continuation byte
        "\xff",
    };
    for (const char* text : invalidUtf8)
        EXPECT_EQ(utf8ToWide(text), std::nullopt) << testing::PrintToString(std::string(text));
    const char16_t lowAlone[] = {u'a', 0xDC00, 0};
    const char16_t highAlone[] = {0xD800, u'a', 0};
    const char16_t highAtEnd[] = {u'a', 0xDBFF, 0};
    for (const char16_t* text : {lowAlone, highAlone, highAtEnd})
        EXPECT_EQ(wideToUtf8(text), std::nullopt);
    EXPECT_EQ(utf8ToWide(nullptr), std::nullopt);
    EXPECT_EQ(wideToUtf8(nullptr), std::nullopt);
}

} // namespace
} // namespace quillar
