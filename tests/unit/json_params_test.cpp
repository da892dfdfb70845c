// Request values sent in an encoded form.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_maps.h"
#include "json/jsonmap.h"
#include "json/params.h"

namespace quillar {
namespace {

using testing::mapOf;
using Entries = std::vector<std::pair<std::string, std::string>>;

// One lookup: the entries of the map and the text that reading "v" must give.
struct FlagCase {
    // Also the name of the generated test, so it must be unique in the suite and made of letters,
    // digits or underscores.
    const char* name;
    Entries map; // holds "V", the value read
    std::string expected;
};

// gtest finds this overload through the namespace of the type. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* out) {
    *out << c.name;
}

class ParameterFlags : public ::testing::TestWithParam<FlagCase> {};

// The entries store "V" and the lookup asks for "v", so each case also depends on keys being
// matched without regard to case.
TEST_P(ParameterFlags, DecodeTheValue) {
    const FlagCase& c = GetParam();
    JsonMapPtr map = mapOf(c.map);
    EXPECT_EQ(getJsonMapValue(map.get(), "v"), c.expected);
}

// A flag is on when its value is "true" in any letter case; "yes" and "1" leave the value as
// stored. Percent escapes matter with the Base64 flag: "aGk%3D" is read as "aGk=" and gives "hi",
// while without a flag "%2B" stays. When several flags are on, the star flag goes before the slash
// flag and that before Base64. The later ones are then skipped, not applied to the result.
INSTANTIATE_TEST_SUITE_P(
    json, ParameterFlags,
    ::testing::Values(
        FlagCase{"NoFlag", {{"V", "C:*Te%2Bmp"}}, "C:*Te%2Bmp"},
        FlagCase{"Stars", {{"V", "C:*Temp*"}, {"V_QuillarFlag", "true"}}, "C:\\Temp\\"},
        FlagCase{
            "Slash", {{"V", "C:==QuillarSlash==Temp"}, {"v_quillarslashflag", "True"}}, "C:\\Temp"},
        FlagCase{"Base64", {{"V", "aGk%3D"}, {"V_QuillarBase64Flag", "true"}}, "hi"},
        FlagCase{"Base64Plus", {{"V", "Pj4%2B"}, {"V_QuillarBase64Flag", "true"}}, ">>>"},
        FlagCase{"Base64StopsAtNul", {{"V", "aABp"}, {"V_QuillarBase64Flag", "true"}}, "h"},
        FlagCase{"CapitalTrue", {{"V", "a*b"}, {"V_QUILLARFLAG", "TRUE"}}, "a\\b"},
        FlagCase{"YesIsOff", {{"V", "a*b"}, {"V_QuillarFlag", "yes"}}, "a*b"},
        FlagCase{"OneIsOff", {{"V", "a*b"}, {"V_QuillarFlag", "1"}}, "a*b"},
        // Only the first flag that is on applies.
        FlagCase{"StarsBeforeBase64",
                 {{"V", "YSpi"}, {"V_QuillarFlag", "true"}, {"V_QuillarBase64Flag", "true"}},
                 "YSpi"},
        FlagCase{
            "StarsBeforeSlash",
            {{"V", "*==QuillarSlash=="}, {"V_QuillarFlag", "true"}, {"V_QuillarSlashFlag", "true"}},
            "\\==QuillarSlash=="},
        FlagCase{"SlashBeforeBase64",
                 {{"V", "aGk==QuillarSlash=="},
                  {"V_QuillarSlashFlag", "true"},
                  {"V_QuillarBase64Flag", "true"}},
                 "aGk\\"},
        // Flags are read as stored, never decoded themselves.
        FlagCase{"FlagNotDecoded",
                 {{"V", "a*b"},
                  {"V_QuillarFlag", "dHJ1ZQ=="},
                  {"V_QuillarFlag_QuillarBase64Flag", "true"}},
                 "a*b"}),
    [](const ::testing::TestParamInfo<FlagCase>& param) { return std::string(param.param.name); });

// The secret is passed as a bare pointer, so it must have at least 32 bytes. The IV comes from
// parameterIv, and the text can be read back only if the lookup uses the same one.
std::string encryptedHex(const char* text, const std::string& secret) {
    std::uint8_t iv[envelopeIvSize];
    parameterIv(iv);
    const auto cipher =
        encryptEnvelope(text, reinterpret_cast<const std::uint8_t*>(secret.data()), iv);
    // A failure is recorded without leaving the function, so the next line still has to avoid
    // dereferencing an empty result.
    EXPECT_TRUE(cipher);
    return cipher ? testing::toHex(*cipher) : std::string();
}

const std::string secret = "S3cr3t-0123456789abcdefghijklmnopqrstuvwxyz"; // key: first 32 bytes

TEST(jsonEncryptedParameter, DecryptsWithTheSharedSecretAndLogsNoPlainText) {
    auto& log = testing::LogCapture::get();
    // Only the first 32 bytes encrypt here, while the map below stores all 43. The lookup succeeds
    // only if it ignores the rest of the secret.
    const std::string hex = encryptedHex("pin 1234", secret.substr(0, 32));
    std::string lowerHex = hex;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : lowerHex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& stored : {hex, lowerHex}) {
        // The star flag is on as well. If it were taken in place of the encryption flag, the
        // lookup would return the stored hex instead of the plain text.
        JsonMapPtr map = mapOf({{"Data", stored},
                                {"Data_QuillarEncryptFlag", "TRUE"},
                                {"Data_QuillarFlag", "true"},
                                {"Quillar_share_secret", secret}});
        log.take();
        EXPECT_EQ(getJsonMapValue(map.get(), "data"), "pin 1234");
        const std::vector<std::string> messages = log.takeMessages();
        // Reading an encrypted value also writes the parameter log, which is why the checks below
        // look for the plain text and the key in every captured message.
        EXPECT_TRUE(
            testing::hasMessage(messages, "[Normal] = DISPLAY PARAMETER ===== start ====="));
        EXPECT_TRUE(testing::hasMessage(messages, "[Normal] find key: Quillar_share_secret"));
        EXPECT_TRUE(testing::hasMessage(messages, "[Normal] AES: Remove prefix"));
        EXPECT_FALSE(testing::anyMessageContains(messages, "pin 1234"));
        EXPECT_FALSE(testing::anyMessageContains(messages, secret.substr(0, 32)));
    }
}

// The caller gets the stored text back when decryption fails, so the log line is what tells a
// failure from a plain value.
TEST(jsonEncryptedParameter, FailuresReadAsTheStoredText) {
    auto& log = testing::LogCapture::get();
    const std::string hex = encryptedHex("value", secret.substr(0, 32));
    struct Case {
        const char* name;
        Entries extra;
        std::string stored;
        std::string expectedLine;
    };
    // 31 bytes are one short of a key and have a warning of their own. The 34 hex digits make 17
    // bytes, one more than a block. A wrong key shows through the padding it produces, and about
    // one key in 256 would give valid padding by chance, so check "OtherSecret" again after
    // changing the secret or the text.
    const std::vector<Case> cases = {
        {"NoSecret", {}, hex, "[Error] Memory allocate fail at file: "},
        {"ShortSecret",
         {{"Quillar_share_secret", secret.substr(0, 31)}},
         hex,
         "[Warning] Shared secret too short: Quillar_share_secret"},
        {"OtherSecret",
         {{"Quillar_share_secret", std::string(32, 'x')}},
         hex,
         "[Error] Memory allocate fail at file: "},
        {"NotWholeBlocks",
         {{"Quillar_share_secret", secret}},
         hex.substr(0, 34),
         "[Error] Memory allocate fail at file: "},
        {"NotHex",
         {{"Quillar_share_secret", secret}},
         "zz",
         "[Error] Memory allocate fail at file: "},
    };
    for (const Case& c : cases) {
        Entries entries = c.extra;
        entries.emplace_back("Data", c.stored);
        entries.emplace_back("Data_QuillarEncryptFlag", "true");
        JsonMapPtr map = mapOf(entries);
        log.take();
        // This holds for the hex and for "zz" alike: the value comes back unchanged, neither empty
        // nor partly decoded.
        EXPECT_EQ(getJsonMapValue(map.get(), "Data"), c.stored) << c.name;
        const std::vector<std::string> messages = log.takeMessages();
        // Only a part is compared, because the memory message goes on with a file position.
        EXPECT_TRUE(testing::anyMessageContains(messages, c.expectedLine)) << c.name;
    }
}

} // namespace
} // namespace quillar
