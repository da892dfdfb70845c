// The AES-256-CBC envelope.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_maps.h"
#include "toolbox/encoding.h"
#include "json/params.h"

namespace quillar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced without a test, so pass only well-formed hex with an even number of
// digits.
Bytes fromHex(const char* hex) {
    return *hexToBytes(hex);
}

// 64 hex digits give the 32 bytes of an AES-256 key, and the 32 digits of iv give one 16-byte
// block. The cipher functions take bare pointers to both and no lengths, so these sizes must hold.
const Bytes key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");

// Published AES-256-CBC vectors (NIST SP 800-38A, F.2.5 and F.2.6).
TEST(jsonEnvelope, RawCipherMatchesThePublishedVectors) {
    // The two literals join into 128 digits, 64 bytes or four blocks, so the chaining from one
    // block to the next is tested as well. The raw cipher adds no padding.
    const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher =
        fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    Bytes data = plain;
    // The cipher works in place: data starts as a copy of the plain text, holds the cipher text
    // after this call and is turned back by the decryption below.
    ASSERT_EQ(aes256CbcEncrypt(data.data(), data.size(), key.data(), iv.data()), 0);
    EXPECT_EQ(data, cipher);
    ASSERT_EQ(aes256CbcDecrypt(data.data(), data.size(), key.data(), iv.data()), 0);
    EXPECT_EQ(data, plain);
    // Empty input and partial blocks must give a negative result. The buffer has 64 bytes, so the
    // lengths tried stay inside it.
    for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{17}})
        EXPECT_LT(aes256CbcEncrypt(data.data(), length, key.data(), iv.data()), 0) << length;
}

// The plain text under an envelope, read back through the raw cipher.
Bytes openWithRawCipher(Bytes cipher) {
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // has one to return. The parameter is a copy, so the caller's envelope survives the decryption
    // in place.
    EXPECT_EQ(aes256CbcDecrypt(cipher.data(), cipher.size(), key.data(), iv.data()), 0);
    return cipher;
}

// Appends 1 to 16 bytes that each hold the padding length. 15 bytes of text get a single 1, while
// 16 bytes get a whole block of 16s, so the last byte can be read as a length in both cases.
Bytes padded(const std::string& plain) {
    Bytes bytes(plain.begin(), plain.end());
    const std::size_t padding = 16 - plain.size() % 16;
    bytes.insert(bytes.end(), padding, static_cast<std::uint8_t>(padding));
    return bytes;
}

TEST(jsonEnvelope, EncryptPrefixTextNulAndPaddingInWholeBlocks) {
    // The prefix has 13 bytes and the closing NUL one, so a text of n bytes needs n + 14 plus
    // padding: "a" makes 15 and fits one block, "ab" makes 16 and needs a second for the padding.
    // The UTF-8 text counts 15 bytes, not characters: 29, rounded up to 32.
    const std::vector<std::pair<std::string, std::size_t>> cases = {{"", 16},
                                                                    {"a", 16},
                                                                    {"ab", 32},
                                                                    {std::string(17, 'c'), 32},
                                                                    {std::string(18, 'd'), 48},
                                                                    {"Grüße, 世界", 32},
                                                                    {std::string(1000, 'e'), 1024}};
    for (const auto& [text, size] : cases) {
        const auto cipher = encryptEnvelope(text.c_str(), key.data(), iv.data());
        ASSERT_TRUE(cipher) << text;
        EXPECT_EQ(cipher->size(), size) << text;
        // Reading the envelope without decryptEnvelope pins the layout itself. A round trip alone
        // would also pass if both directions shared the same wrong layout.
        EXPECT_EQ(openWithRawCipher(*cipher),
                  padded(std::string("QuillarAESCBC") + text + std::string(1, '\0')))
            << text;
        EXPECT_EQ(decryptEnvelope(cipher->data(), cipher->size(), key.data(), iv.data()), text);
    }
}

TEST(jsonEnvelope, DecryptWithoutThePrefixGivesTheWholePlainText) {
    // The explicit length 7 keeps the NUL inside "abc\0def", which must come back whole. The last
    // text is the prefix without its final letter, so a partial match must not be cut off.
    for (const std::string& plain : {std::string("Hello, world"), std::string("abc\0def", 7),
                                     std::string(16, 'x'), std::string("QuillarAESCB")}) {
        Bytes data = padded(plain);
        ASSERT_EQ(aes256CbcEncrypt(data.data(), data.size(), key.data(), iv.data()), 0);
        EXPECT_EQ(decryptEnvelope(data.data(), data.size(), key.data(), iv.data()), plain);
    }
    // With the prefix the text ends at its first NUL.
    Bytes data = padded(std::string("QuillarAESCBCab\0cd", 18));
    ASSERT_EQ(aes256CbcEncrypt(data.data(), data.size(), key.data(), iv.data()), 0);
    EXPECT_EQ(decryptEnvelope(data.data(), data.size(), key.data(), iv.data()), "ab");
}

TEST(jsonEnvelope, DecryptRefusesBadPaddingAndLengthsWithAWarning) {
    auto& log = testing::LogCapture::get();
    std::vector<Bytes> refused;
    // Takes its argument by value, so block can be changed and used again after each call. Whole
    // blocks encrypt without error here, which leaves the padding as the one thing to refuse.
    const auto encrypted = [](Bytes plain) {
        EXPECT_EQ(aes256CbcEncrypt(plain.data(), plain.size(), key.data(), iv.data()), 0);
        return plain;
    };
    Bytes block(16, 'a');
    block[15] = 0; // padding length 0
    refused.push_back(encrypted(block));
    block[15] = 17; // longer than a block
    refused.push_back(encrypted(block));
    // The block now ends in 3, 2, 3. Its length byte is plausible, so the refusal depends on
    // comparing the other padding bytes too.
    block[13] = 3;
    block[14] = 2;
    block[15] = 3; // bytes that differ from the length
    refused.push_back(encrypted(block));
    // A length of 32 does not exceed the data, but it does exceed the 16 bytes that padding may
    // have.
    Bytes twoBlocks(32, 'a');
    twoBlocks[31] = 32; // the whole of two blocks
    refused.push_back(encrypted(twoBlocks));
    // Lengths that are not a non-zero multiple of the block, cut from a good envelope.
    const Bytes good = *encryptEnvelope("abcdefghijklmnopqrstuvwxyz", key.data(), iv.data());
    // These pointers borrow from refused and good, so both must stay alive and unchanged until the
    // loop below is done.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> inputs;
    for (const Bytes& cipher : refused)
        inputs.emplace_back(cipher.data(), cipher.size());
    // good has 48 bytes (13 of prefix, 26 letters, the NUL and 8 of padding), so even the cut at
    // 33 stays inside it.
    for (std::size_t length : {0, 1, 15, 17, 31, 33})
        inputs.emplace_back(good.data(), length);
    for (const auto& [cipher, length] : inputs) {
        // Empties the capture, so that the single message counted below belongs to this call.
        log.take();
        EXPECT_EQ(decryptEnvelope(cipher, length, key.data(), iv.data()), std::nullopt) << length;
        const std::vector<std::string> messages = log.takeMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("[Warning] Error code -", 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find(" line in "), std::string::npos) << messages[0];
    }
    // A full block of padding is valid.
    Bytes fullBlock = padded(std::string("QuillarAESCBCxy\0", 16));
    // Prefix, "xy" and NUL are exactly 16 bytes, so padded adds a second block made of padding
    // alone.
    ASSERT_EQ(fullBlock.size(), 32u);
    ASSERT_EQ(aes256CbcEncrypt(fullBlock.data(), fullBlock.size(), key.data(), iv.data()), 0);
    EXPECT_EQ(decryptEnvelope(fullBlock.data(), fullBlock.size(), key.data(), iv.data()), "xy");
}

TEST(jsonEnvelope, DecryptReportsTheErrorNumberInDecimalAndHex) {
    auto& log = testing::LogCapture::get();
    const std::uint8_t one = 0;
    log.take();
    EXPECT_EQ(decryptEnvelope(&one, 1, key.data(), iv.data()), std::nullopt);
    const std::vector<std::string> messages = log.takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    // The hex form is the same number as a 32-bit two's complement value: 0x100000000 - 50 =
    // 0xFFFFFFCE.
    EXPECT_EQ(messages[0].rfind("[Warning] Error code -50 = 0xFFFFFFCE at ", 0), 0u) << messages[0];
    // The line number in front of this text is not compared, so edits to that source file do not
    // break the test.
    EXPECT_NE(messages[0].find(" line in common/json/params_envelope.cpp"), std::string::npos)
        << messages[0];
}

} // namespace
} // namespace quillar
