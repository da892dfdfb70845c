// The answer text and the parameter log.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_maps.h"
#include "json/jsonmap.h"
#include "json/params.h"

namespace quillar {
namespace {

using testing::mapOf;

TEST(jsonSerialize, WritesKeysPlainAndValuesInBase64) {
    struct Case {
        JsonMapPtr map;
        std::string expected;
    };
    JsonMapPtr onlyNull(newJsonMap());
    // An entry with a null value is left out of the answer, unlike one with an empty string, which
    // is written as "".
    setJsonMapValue(onlyNull.get(), "gone", nullptr);
    // The null entry "a" sorts first, so leaving it out must not leave a comma in front of "b".
    JsonMapPtr withNull = mapOf({{"b", "xy"}, {"c", ""}});
    setJsonMapValue(withNull.get(), "a", nullptr);
    std::vector<Case> cases;
    cases.push_back({mapOf({{"result", "0"}, {"SessionID", "AB12CD34_SID"}}),
                     R"({"result": "MA==", "SessionID": "QUIxMkNEMzRfU0lE"})"});
    // The map is moved into the case, so withNull must not be used after this line; the same goes
    // for onlyNull below.
    cases.push_back({std::move(withNull), R"({"b": "eHk=", "c": ""})"});
    cases.push_back({std::move(onlyNull), "{}"});
    cases.push_back({JsonMapPtr(newJsonMap()), "{}"});
    // Keys are not escaped; values of any bytes survive through Base64.
    cases.push_back({mapOf({{"k\"1", "\xff\x01\"\n"}}), "{\"k\"1\": \"/wEiCg==\"}"});
    for (const Case& c : cases)
        EXPECT_EQ(serializeJsonMap(c.map.get()), c.expected);
    // No map at all gives no text, which keeps it apart from an empty map and its "{}".
    EXPECT_EQ(serializeJsonMap(nullptr), std::nullopt);
}

TEST(jsonDisplay, MasksSecretsAndShowsTheRest) {
    auto& log = testing::LogCapture::get();
    // A masked line shows only the byte count, such as 11 for "open sesame". "Shipping" is masked
    // because "pin" is found inside it, so harmless names can be hidden too.
    // "PIN_QuillarEncryptFlag" also contains it but is shown, as flag entries are. "Note" has a
    // harmless name and is hidden by its own flag, and "Other_QuillarHide" belongs to no entry and
    // is simply printed.
    JsonMapPtr map = mapOf({{"Quillar_share_secret", "0123456789abcdef0123456789abcdef!"},
                            {"Shipping", "Street 1"},
                            {"userPW", "abc"},
                            {"Passphrase", "open sesame"},
                            {"QuillarPin", "4711!"},
                            {"OneTimeOTP", "123456"},
                            {"AccessToken", "eyJhbGciOi"},
                            {"PrivateKey", "-----BEGIN"},
                            {"Challenge", "a site's login nonce"},
                            {"serverNonce", "n0nce"},
                            {"PIN_QuillarEncryptFlag", "false"},
                            {"FunctionName", "setQuillarValue"},
                            {"value", "the stored value"},
                            {"Data", "visible"},
                            {"Note", "hidden text"},
                            {"Note_QuillarHide", "TRUE"},
                            {"Other_QuillarHide", "true"}});
    // A null value is shown as [empty]; for "Blob" the binary fields set below take precedence
    // over that.
    setJsonMapValue(map.get(), "Empty", nullptr);
    setJsonMapValue(map.get(), "Blob", nullptr);
    const char bytes[] = "raw";
    for (int i = 0; i < map->count; ++i) {
        if (std::string(map->entries[i].key) == "Blob") {
            // The entry borrows a local array, so the array must outlive the map's use and
            // releasing the map must not free it. The length 3 leaves out the closing NUL.
            map->entries[i].binaryData = const_cast<char*>(bytes);
            map->entries[i].binaryLength = 3;
        }
    }
    log.take();
    displayParameters(map.get());
    // The lines follow the map's order, which ignores case: '_' sorts before letters, so
    // "Quillar_share_secret" comes before "QuillarPin".
    const std::vector<std::string> expected = {
        "[Normal] = DISPLAY PARAMETER ===== start =====",
        "[Normal] AccessToken: *** (10 bytes)",
        "[Normal] Blob: [binary_value]",
        "[Normal] Challenge: *** (20 bytes)",
        "[Normal] Data: visible",
        "[Normal] Empty: [empty]",
        "[Normal] FunctionName: setQuillarValue",
        "[Normal] Note: *** (11 bytes)",
        "[Normal] Note_QuillarHide: TRUE",
        "[Normal] OneTimeOTP: *** (6 bytes)",
        "[Normal] Other_QuillarHide: true",
        "[Normal] Passphrase: *** (11 bytes)",
        "[Normal] PIN_QuillarEncryptFlag: false",
        "[Normal] PrivateKey: *** (10 bytes)",
        "[Normal] Quillar_share_secret: *** (33 bytes)",
        "[Normal] QuillarPin: *** (5 bytes)",
        "[Normal] serverNonce: *** (5 bytes)",
        "[Normal] Shipping: *** (8 bytes)",
        "[Normal] userPW: *** (3 bytes)",
        "[Normal] value: *** (16 bytes)",
        "[Normal] = DISPLAY PARAMETER ===== end =====",
    };
    EXPECT_EQ(log.takeMessages(), expected);

    // logEnabled is shared by the whole program. It has to be set back before the test ends, or
    // later tests would capture nothing. While it is off, even the start and end lines are left
    // out.
    logEnabled = false;
    displayParameters(map.get());
    logEnabled = true;
    EXPECT_EQ(log.take(), "");
}

TEST(jsonDisplay, AHideFlagThatIsItselfEncryptedEndsTheLog) {
    // Reading the hide flag decrypts it, and decrypting writes the parameter log again: the
    // nested log is left out, so this ends and the value is still masked.
    auto& log = testing::LogCapture::get();
    // Exactly 32 bytes, because the pointer below is used as the key without a length.
    const std::string secret = "0123456789abcdef0123456789abcdef";
    std::uint8_t iv[envelopeIvSize];
    parameterIv(iv);
    const auto cipher =
        encryptEnvelope("true", reinterpret_cast<const std::uint8_t*>(secret.data()), iv);
    ASSERT_TRUE(cipher);
    const std::string hex = testing::toHex(*cipher);
    // The flags form a chain: "Data" is hidden by "Data_QuillarHide", whose own value is encrypted
    // as its "_QuillarEncryptFlag" entry says. Masking "Data" therefore needs the shared secret
    // from the same map.
    JsonMapPtr map = mapOf({{"Quillar_share_secret", secret},
                            {"Data", "classified"},
                            {"Data_QuillarHide", hex},
                            {"Data_QuillarHide_QuillarEncryptFlag", "true"}});
    log.take();
    displayParameters(map.get());
    const std::vector<std::string> messages = log.takeMessages();
    // The mask appears only if the hide flag was really decrypted to "true"; its stored hex would
    // not switch it on.
    EXPECT_TRUE(testing::hasMessage(messages, "[Normal] Data: *** (10 bytes)"));
    EXPECT_FALSE(testing::anyMessageContains(messages, "classified"));
    EXPECT_FALSE(testing::anyMessageContains(messages, secret));
}

} // namespace
} // namespace quillar
