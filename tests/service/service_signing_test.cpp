// Signing through the real service over HTTPS: the signing adapter lists the certificates of
// SoftHSM2 tokens the test makes (signing keys: EC P-256, one that asks for the PIN at each use,
// RSA-2048; login keys: EC P-256, EC P-384, RSA-2048; each with a certificate of a test CA),
// signs hashes and data, makes login tokens, and asks the user through a scripted pinentry;
// openssl checks every signature and token. A page waits for a token to come or go, which
// softhsm2-util makes happen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "signing_pages.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// softhsm2-util on the test's tokens (SOFTHSM2_CONF points at them); its exit code.
int softhsm(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/softhsm2-util");
    return platform::runAndRead(arguments).exitCode;
}

TEST_F(Signing, ListsTheCertificatesWithKeysOnceTheOriginIsApproved) {
    answers({"once", "deny"});
    const std::string session = open(shop);
    const std::string listed = call(session, shop, "GetCertificates");
    const auto array = nlohmann::json::parse(listed, nullptr, false);
    ASSERT_TRUE(array.is_array()) << listed;
    std::map<std::string, nlohmann::json> bySubject;
    for (const auto& entry : array)
        bySubject[entry["subject"].get<std::string>()] = entry;
    ASSERT_EQ(bySubject.size(), listedCertificates)
        << listed << "\n(the CA certificate has no key: not listed)";
    const auto& ec = bySubject.at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    EXPECT_EQ(ec["token"], "Quillar EC");
    EXPECT_EQ(ec["keyType"], "EC");
    EXPECT_EQ(ec["curve"], "P-256");
    EXPECT_EQ(ec["keySize"], 256);
    EXPECT_EQ(ec["serialNumber"], "1001");
    EXPECT_EQ(ec["issuer"], "O=KORVENTAQuillar Tests,CN=Quillar Test CA");
    EXPECT_EQ(ec["keyUsage"], nlohmann::json::array({"digitalSignature", "nonRepudiation"}));
    EXPECT_EQ(fromBase64(ec["certificate"].get<std::string>()), readAll(work() / "01.der"));
    EXPECT_TRUE(ec["notBefore"].get<std::string>().ends_with("Z"));
    const auto& rsa = bySubject.at("CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW");
    EXPECT_EQ(rsa["keyType"], "RSA");
    EXPECT_EQ(rsa["keySize"], 2048);
    EXPECT_EQ(rsa["curve"], "");
    // What each key may be used for, by its certificate's key usage and extended key usage.
    for (const auto& [subject, purpose] : std::map<std::string, std::vector<std::string>>{
             {"CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW", {"signing"}},
             {"CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW", {"signing"}},
             {"CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW", {"signing"}},
             {"CN=Quillar EC Login,O=KORVENTAQuillar Tests,C=TW", {"authentication"}},
             {"CN=Quillar P-384 Login,O=KORVENTAQuillar Tests,C=TW", {"authentication"}},
             {"CN=Quillar RSA Login,O=KORVENTAQuillar Tests,C=TW", {"authentication"}}})
        EXPECT_EQ(bySubject.at(subject)["purpose"], nlohmann::json(purpose)) << subject;
    EXPECT_EQ(bySubject.at("CN=Quillar P-384 Login,O=KORVENTAQuillar Tests,C=TW")["curve"],
              "P-384");
    // The same ids in a new session, and the same after a restart would find them again.
    EXPECT_EQ(dialogCount(), 1u);
    EXPECT_NE(readAll(dialogs()).find("https://shop.example wants to use your certificates"),
              std::string::npos)
        << readAll(dialogs());
    EXPECT_EQ(certificateIds(session, shop).size(), listedCertificates)
        << "allowed once: not asked again";
    EXPECT_EQ(dialogCount(), 1u);

    // Another page is asked for itself, and a denial lists nothing.
    const std::string other = open(bank);
    EXPECT_EQ(call(other, bank, "GetCertificates"), "61301");
    EXPECT_EQ(dialogCount(), 2u);
}

TEST_F(Signing, SignaturesOfHashesVerify) {
    // One consent, then one PIN for each token.
    answers({"always", "pin " + std::string(pin), "pin " + std::string(pin)});
    const std::string session = open(shop);
    const auto ids = certificateIds(session, shop);
    const std::string ecId = ids.at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string rsaId = ids.at("CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW");
    const struct {
        const char* what;
        std::string id;
        const char* certificate;
        const char* algorithm;
        const char* digest;
        const char* padding;
        std::vector<std::string> options;
    } cases[] = {
        {"EC SHA-256", ecId, "01.pem", "SHA-256", "sha256", "", {}},
        {"EC SHA-512", ecId, "01.pem", "SHA-512", "sha512", "", {}},
        {"RSA PKCS1 SHA-256",
         rsaId,
         "11.pem",
         "SHA-256",
         "sha256",
         "PKCS1",
         {"-pkeyopt", "digest:sha256"}},
        {"RSA PSS SHA-384", rsaId, "11.pem", "SHA-384", "sha384", "PSS", pssOptions("sha384")},
    };
    for (const auto& c : cases) {
        const std::string hash = hashOf(std::string("document for ") + c.what, c.digest);
        const std::string answer =
            signHash(session, shop, c.id, base64(hash), c.algorithm, c.padding);
        const std::string signature = fromBase64(answer);
        EXPECT_TRUE(std::string(c.certificate) != "01.pem" || signature.size() == 64u)
            << c.what << ": r‖s of P-256";
        EXPECT_TRUE(verifies(c.certificate, hash, signature, c.options))
            << c.what << ": " << answer;
    }
    // A batch of three: one signature each, in order, with no further question.
    std::vector<std::string> hashes;
    std::string batch;
    for (int i = 0; i < 3; ++i) {
        hashes.push_back(hashOf("page " + std::to_string(i), "sha256"));
        batch += (i ? "," : "") + base64(hashes.back());
    }
    const std::string answer = signHash(session, shop, rsaId, batch);
    std::vector<std::string> signatures;
    std::stringstream parts(answer);
    for (std::string part; std::getline(parts, part, ',');)
        signatures.push_back(fromBase64(part));
    ASSERT_EQ(signatures.size(), 3u) << answer;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(verifies("11.pem", hashes[i], signatures[i], {"-pkeyopt", "digest:sha256"}))
            << "signature " << i;
    EXPECT_EQ(dialogCount(), 3u) << "one consent and one PIN per token for the whole session";
    const std::string pinDialog = readAll(dialogs());
    for (const char* named :
         {"SETDESC https://shop.example asks to sign", "Token: Quillar EC",
          "Certificate: Quillar EC Signer, KORVENTAQuillar Tests\n"})
        EXPECT_NE(pinDialog.find(named), std::string::npos) << named << "\n" << pinDialog;

    // Nothing of the PIN, the hashes or the signatures reached the service's log.
    const std::string log = harness_.log();
    EXPECT_EQ(log.find(pin), std::string::npos);
    EXPECT_EQ(log.find(base64(hashes[0])), std::string::npos);
    EXPECT_EQ(log.find(answer.substr(0, 40)), std::string::npos);
}

TEST_F(Signing, SignedDataIsAVerifiableCmsWithTheSigningCertificate) {
    answers({"always", "pin " + std::string(pin)});
    const std::string session = open(shop);
    const std::string ecId =
        certificateIds(session, shop).at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string data = "An agreement, signed.\n";
    for (const bool detached : {true, false}) {
        const std::string answer = signData(session, shop, ecId, data, detached);
        const CmsVerification verified =
            cmsVerification(harness_.folder(), fromBase64(answer), work() / "ca.pem",
                            detached ? std::optional(data) : std::nullopt);
        const char* const form = detached ? "detached" : "attached";
        EXPECT_EQ(verified.exitCode, 0) << form << ": " << verified.output;
        EXPECT_EQ(verified.content, data) << form;
        const std::string printed =
            platform::runAndRead({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER",
                                  "-in", verified.file.string()})
                .output;
        for (const char* attribute : {"id-smime-aa-signingCertificateV2", "signingTime",
                                      "contentType", "messageDigest", "Quillar Test CA"})
            EXPECT_NE(printed.find(attribute), std::string::npos) << form << ": " << attribute;
    }
}

TEST_F(Signing, EachFailureHasItsCode) {
    answers({"always", "pin 000000", "cancel", "garbage", "pin " + std::string(pin)});
    const std::string session = open(shop);
    const auto ids = certificateIds(session, shop);
    const std::string ecId = ids.at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string rsaId = ids.at("CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string hash = base64(std::string(32, '\x5a'));
    // In the order the plan answers: a wrong PIN (SoftHSM2 then reports few tries left, and the
    // next question warns of it), a cancelled dialog, a broken dialog program.
    EXPECT_EQ(signHash(session, shop, ecId, hash), "61305");
    EXPECT_EQ(signHash(session, shop, ecId, hash), "61303");
    EXPECT_NE(readAll(dialogs()).find("Only a few PIN tries are left"), std::string::npos);
    EXPECT_EQ(signHash(session, shop, ecId, hash), "61313");
    // Checked before any dialog.
    std::string tooMany;
    for (int i = 0; i < 1001; ++i)
        tooMany += (i ? "," : "") + hash;
    const std::string otherTokensId =
        ecId.substr(0, ecId.find(':')) + rsaId.substr(rsaId.find(':'));
    const struct {
        const char* what;
        std::string answer;
        const char* code;
    } cases[] = {
        {"hash of the wrong length", signHash(session, shop, ecId, base64(std::string(20, 'x'))),
         "61310"},
        {"bad Base64", signHash(session, shop, ecId, "not base64!"), "61310"},
        {"unknown algorithm", signHash(session, shop, ecId, hash, "MD5"), "61310"},
        {"1,001 hashes", signHash(session, shop, ecId, tooMany), "61311"},
        {"unknown id", signHash(session, shop, ecId.substr(0, ecId.find(':')) + ":7777", hash),
         "61302"},
        {"id of another token's key", signHash(session, shop, otherTokensId, hash), "61302"},
        {"token not present", signHash(session, shop, "00112233:01", hash), "61308"},
        {"PSS with an EC key", signHash(session, shop, ecId, hash, "SHA-256", "PSS"), "61309"},
        {"unknown function", call(session, shop, "SignEverything"), "61315"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, c.code) << c.what;
    // After all that, the right PIN signs.
    EXPECT_EQ(fromBase64(signHash(session, shop, ecId, hash)).size(), 64u);
}

// A site's nonce as its server issues one: 32 random bytes, Base64 (44 characters).
std::string newNonce() {
    std::random_device random;
    std::string bytes;
    for (int i = 0; i < 32; ++i)
        bytes += static_cast<char>(random() & 0xff);
    return base64(bytes);
}

const std::string ecLogin = "CN=Quillar EC Login,O=KORVENTAQuillar Tests,C=TW";
const std::string p384Login = "CN=Quillar P-384 Login,O=KORVENTAQuillar Tests,C=TW";
const std::string rsaLogin = "CN=Quillar RSA Login,O=KORVENTAQuillar Tests,C=TW";

// A login token verifies, with openssl as a site's server would check it, for the page's origin
// and the nonce it was made for, and for nothing else: not at another origin, not for another
// nonce, not with another certificate's key. An "Origin" the page puts in the request changes
// nothing. The PIN dialog says the page wants to log in; nonces, tokens and the PIN stay out of
// the service's log.
TEST_F(Signing, LoginTokensVerifyForTheirOriginAndNonceOnly) {
    const std::string pinLine = "pin " + std::string(pin);
    answers({"always", pinLine, pinLine});
    const std::string session = open(shop);
    const auto ids = certificateIds(session, shop);
    const struct {
        std::string subject;
        const char* padding;
        const char* algorithm;
        const char* certificate;
        const char* other; // another certificate, whose key must not verify the token
        std::size_t ecdsaBytes;
    } cases[] = {
        {ecLogin, "", "ES256", "03", "01", 64},
        {p384Login, "", "ES384", "04", "03", 96},
        {rsaLogin, "", "RS256", "12", "11", 0},
        {rsaLogin, "PSS", "PS256", "12", "11", 0},
    };
    std::vector<std::string> secrets;
    for (const auto& c : cases) {
        const std::string nonce = newNonce();
        Fields extra{{"Origin", bank}};
        if (*c.padding)
            extra.emplace_back("Padding", c.padding);
        const std::string token = authenticate(session, shop, ids.at(c.subject), nonce, extra);
        const auto parsed = nlohmann::json::parse(token, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << c.algorithm << ": " << token;
        std::vector<std::string> members;
        for (const auto& item : parsed.items())
            members.push_back(item.key());
        EXPECT_EQ(members, (std::vector<std::string>{"algorithm", "appVersion", "format",
                                                     "signature", "unverifiedCertificate"}))
            << token;
        EXPECT_EQ(parsed["algorithm"], c.algorithm);
        EXPECT_EQ(parsed["format"], "web-eid:1.0");
        const std::string appVersion = parsed["appVersion"].get<std::string>();
        EXPECT_TRUE(appVersion.starts_with("https://")) << appVersion;
        EXPECT_NE(appVersion.find("KORVENTAQuillar"), std::string::npos) << appVersion;
        EXPECT_NE(appVersion.find("1.0.0.0"), std::string::npos) << appVersion;
        EXPECT_EQ(fromBase64(parsed["unverifiedCertificate"].get<std::string>()),
                  readAll(work() / (std::string(c.certificate) + ".der")));
        if (c.ecdsaBytes != 0) {
            EXPECT_EQ(fromBase64(parsed["signature"].get<std::string>()).size(), c.ecdsaBytes)
                << c.algorithm << ": r‖s";
        }

        EXPECT_EQ(tokenFailure(token, shop, nonce), "") << c.algorithm;
        EXPECT_NE(tokenFailure(token, bank, nonce), "") << c.algorithm << ": another origin";
        EXPECT_NE(tokenFailure(token, "https://shop.example/", nonce), "")
            << c.algorithm << ": the origin serialised otherwise";
        EXPECT_NE(tokenFailure(token, shop, newNonce()), "") << c.algorithm << ": another nonce";
        EXPECT_NE(tokenFailure(token, shop, nonce, c.other), "")
            << c.algorithm << ": another certificate";
        secrets.push_back(nonce);
        secrets.push_back(parsed["signature"].get<std::string>().substr(0, 40));
    }
    EXPECT_EQ(dialogCount(), 3u) << "the consent, then one PIN per token for the session";
    const std::string shown = readAll(dialogs());
    for (const char* named :
         {"SETDESC https://shop.example wants to log in with your certificate.",
          "Certificate: Quillar EC Login, KORVENTAQuillar Tests\n",
          "Certificate: Quillar RSA Login, KORVENTAQuillar Tests\n"})
        EXPECT_NE(shown.find(named), std::string::npos) << named << "\n" << shown;
    EXPECT_EQ(shown.find("asks to sign"), std::string::npos) << shown;

    // A page served from the developer's own machine over http logs in too, bound to its origin.
    const std::string local = "http://localhost:8080";
    answers({"once", pinLine});
    const std::string developer = open(local);
    const std::string nonce = newNonce();
    const std::string token =
        authenticate(developer, local, certificateIds(developer, local).at(ecLogin), nonce);
    EXPECT_EQ(tokenFailure(token, local, nonce), "") << token;
    EXPECT_NE(tokenFailure(token, "https://localhost:8080", nonce), "");
    secrets.push_back(nonce);

    const std::string log = harness_.log();
    ASSERT_NE(log.find("Authenticate"), std::string::npos) << "the service's debug log is on";
    EXPECT_EQ(log.find(pin), std::string::npos);
    for (const std::string& secret : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// What a login may not do answers its own code, before any PIN is asked and without a signature:
// a challenge out of bounds, a certificate used for what it is not for (in each direction), and
// a page from an origin that may not log in.
TEST_F(Signing, LoginsAndSignaturesRefuseWhatTheyAreNotFor) {
    answers({"always"});
    const std::string session = open(shop);
    const auto ids = certificateIds(session, shop);
    const std::string signer = ids.at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string rsaSigner = ids.at("CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string nonce = newNonce();
    const std::string insecure = "http://shop.example";
    const std::string insecureSession = open(insecure);
    const struct {
        const char* what;
        std::string answer;
        const char* code;
    } cases[] = {
        {"a nonce of 43 characters",
         authenticate(session, shop, ids.at(ecLogin), std::string(43, 'n')), "61320"},
        {"a nonce of 129 characters",
         authenticate(session, shop, ids.at(ecLogin), std::string(129, 'n')), "61320"},
        {"no nonce", call(session, shop, "Authenticate", {{"CertificateId", ids.at(ecLogin)}}),
         "61320"},
        {"a login with a signing certificate", authenticate(session, shop, signer, nonce),
         "61318"},
        {"a login with the RSA signing certificate", authenticate(session, shop, rsaSigner, nonce),
         "61318"},
        {"a hash signed with a login certificate",
         signHash(session, shop, ids.at(ecLogin), base64(std::string(32, 'h'))), "61317"},
        {"data signed with a login certificate",
         call(session, shop, "SignData",
              {{"CertificateId", ids.at(rsaLogin)}, {"Data", base64("data")}}),
         "61317"},
        {"a page from http://shop.example",
         authenticate(insecureSession, insecure, ids.at(ecLogin), nonce), "61319"},
        {"an unknown padding",
         authenticate(session, shop, ids.at(rsaLogin), nonce, {{"Padding", "OAEP"}}), "61310"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, c.code) << c.what;
    EXPECT_EQ(dialogCount(), 1u) << "the consent alone: no PIN asked for any of them";
}

// A consent list the adapter cannot trust is not used: every page gets its code until the user
// repairs or deletes it, and nothing is written through a link.
TEST_F(Signing, AnUnusableConsentListGivesItsCode) {
    const fs::path list = harness_.dataFolder() / "SignApprovedOrigins.txt";
    const fs::path elsewhere = harness_.folder() / "elsewhere.txt";
    writeAll(elsewhere, "https://other.example\n");
    fs::create_symlink(elsewhere, list);
    answers({"always"});
    EXPECT_EQ(call(open(shop), shop, "GetCertificates"), "61312") << "a symbolic link";
    EXPECT_EQ(readAll(elsewhere), "https://other.example\n");
    fs::remove(list);
    writeAll(list, std::string(2 * 1024 * 1024, '#'));
    EXPECT_EQ(call(open(shop), shop, "GetCertificates"), "61312") << "over 1 MiB";
    EXPECT_EQ(dialogCount(), 0u);
    fs::remove(list);
    ASSERT_EQ(certificateIds(open(shop), shop).size(), listedCertificates)
        << "deleted: asked again, and kept";
    EXPECT_NE(readAll(list).find("https://shop.example"), std::string::npos);
}

// A token pulled out answers its code, and put back it signs again without a restart.
TEST_F(Signing, ATokenPulledOutAndPutBackSignsAgain) {
    answers({"always", "pin " + std::string(pin), "pin " + std::string(pin)});
    const std::string session = open(shop);
    const std::string ecId =
        certificateIds(session, shop).at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string hash = base64(std::string(32, '\x33'));
    ASSERT_EQ(fromBase64(signHash(session, shop, ecId, hash)).size(), 64u);
    // SoftHSM2 (slots.removable) finds its tokens as folders: moving one away pulls it out.
    fs::path tokenFolder;
    for (const auto& entry : fs::directory_iterator(work().parent_path() / "tokens"))
        if (readAll(entry.path() / "token.object").find("Quillar EC") != std::string::npos)
            tokenFolder = entry.path();
    ASSERT_FALSE(tokenFolder.empty());
    const fs::path pulled = harness_.folder() / "pulled-out";
    fs::rename(tokenFolder, pulled);
    EXPECT_EQ(signHash(session, shop, ecId, hash), "61308");
    fs::rename(pulled, tokenFolder);
    const std::string again = signHash(session, shop, ecId, hash);
    EXPECT_EQ(fromBase64(again).size(), 64u) << again;
}

// Two pages at once: each gives its own PIN, one's login never lets the other sign, and the
// end of one leaves the other signing. A key that wants the PIN at each use asks every time.
TEST_F(Signing, PagesSignSideBySideWithLoginsOfTheirOwn) {
    answers({"always", "pin " + std::string(pin), "always", "cancel", "pin " + std::string(pin)});
    const std::string hash = base64(std::string(32, '\x11'));
    const std::string first = open(shop);
    const std::string ecId =
        certificateIds(first, shop).at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    EXPECT_EQ(fromBase64(signHash(first, shop, ecId, hash)).size(), 64u);
    const std::string second = open(bank);
    ASSERT_EQ(certificateIds(second, bank).size(), listedCertificates);
    EXPECT_EQ(signHash(second, bank, ecId, hash), "61303") << "the second page is asked itself";
    EXPECT_EQ(fromBase64(signHash(second, bank, ecId, hash)).size(), 64u);
    EXPECT_EQ(fromBase64(signHash(first, shop, ecId, hash)).size(), 64u);
    EXPECT_EQ(call(first, shop, "QuillarClose"), "<none>");
    const std::string afterClose = signHash(second, bank, ecId, hash);
    EXPECT_EQ(fromBase64(afterClose).size(), 64u) << afterClose;
    EXPECT_EQ(dialogCount(), 5u) << "nothing asked again after the close";

    const std::string eachUse =
        certificateIds(second, bank).at("CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW");
    answers({"pin " + std::string(pin), "pin " + std::string(pin)});
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(verifies("02.pem", std::string(32, '\x11'),
                             fromBase64(signHash(second, bank, eachUse, hash)), {}))
            << "use " << i;
    EXPECT_EQ(dialogCount(), 7u) << "one PIN question per use";
}

// Another page's login to the same token takes the handles of the keys a page found before (one
// process, one login): the key that asks for the PIN at each use is found anew as well, and the
// PIN the person gave for the call signs. The same when other pages log in at the very moment
// the page signs.
TEST_F(Signing, AnotherPagesLoginLeavesTheEachUseKeySigning) {
    const std::string pinLine = "pin " + std::string(pin);
    answers({"once", pinLine, pinLine, "once", pinLine, pinLine, pinLine});
    const std::string first = open(shop);
    const auto ids = certificateIds(first, shop);
    const std::string eachUse = ids.at("CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string ecId = ids.at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
    const std::string hash = hashOf("each use", "sha256");
    EXPECT_TRUE(
        verifies("02.pem", hash, fromBase64(signHash(first, shop, eachUse, base64(hash))), {}));
    EXPECT_EQ(dialogCount(), 3u) << "consent, the token's PIN, the key's PIN";

    const std::string second = open(bank);
    ASSERT_EQ(certificateIds(second, bank).size(), listedCertificates);
    EXPECT_TRUE(
        verifies("01.pem", hash, fromBase64(signHash(second, bank, ecId, base64(hash))), {}));
    EXPECT_EQ(dialogCount(), 5u) << "the other page's consent and its own PIN";

    for (int use = 0; use < 2; ++use) {
        const std::string again = signHash(first, shop, eachUse, base64(hash));
        EXPECT_TRUE(verifies("02.pem", hash, fromBase64(again), {}))
            << "use " << use << ": " << again;
        EXPECT_EQ(dialogCount(), 6u + use) << "the key's PIN alone, once";
    }

    // Two new pages log in while the first signs: the dialogs come in any order, so each line
    // answers either question (a PIN dialog's PIN, a consent question's "allow always").
    answers(std::vector<std::string>(5, pinLine));
    std::vector<std::future<std::string>> signatures;
    signatures.push_back(std::async(std::launch::async,
                                    [&] { return signHash(first, shop, eachUse, base64(hash)); }));
    for (const char* origin : {"https://news.example", "https://mail.example"})
        signatures.push_back(std::async(std::launch::async, [&, origin] {
            const std::string page = open(origin);
            const std::string id = certificateIds(page, origin)
                                       .at("CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW");
            return signHash(page, origin, id, base64(hash));
        }));
    for (std::size_t page = 0; page < signatures.size(); ++page) {
        const std::string answer = signatures[page].get();
        EXPECT_TRUE(verifies(page == 0 ? "02.pem" : "01.pem", hash, fromBase64(answer), {}))
            << "page " << page << ": " << answer;
    }
    EXPECT_EQ(dialogCount(), 12u) << "the key's PIN, and each new page's consent and PIN";
}

// A token made while the page waits answers "inserted", the same token deleted "removed" (to
// two pages waiting at once), and no change "timeout" once the seconds are up.
TEST_F(Signing, WaitingForATokenSeesItComeAndGo) {
    answers({"once", "once"});
    const std::string session = open(shop);
    ASSERT_EQ(certificateIds(session, shop).size(), listedCertificates);

    const std::size_t begun = cancellableCalls();
    std::future<std::string> inserted = waitForTokenLater(session, shop, "60");
    ASSERT_TRUE(cancellableCallsBegun(begun + 1)) << harness_.log();
    std::this_thread::sleep_for(1s); // the tokens present when the wait began are known
    EXPECT_EQ(inserted.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(softhsm({"--init-token", "--free", "--label", "Quillar New", "--so-pin", "87654321",
                       "--pin", pin}),
              0);
    ASSERT_EQ(inserted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(inserted.get(), "inserted");

    const std::string other = open(bank);
    ASSERT_EQ(certificateIds(other, bank).size(), listedCertificates);
    const std::size_t waiting = cancellableCalls();
    std::future<std::string> removed = waitForTokenLater(session, shop, "60");
    std::future<std::string> removedToo = waitForTokenLater(other, bank, "60");
    ASSERT_TRUE(cancellableCallsBegun(waiting + 2)) << harness_.log();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(softhsm({"--delete-token", "--token", "Quillar New"}), 0);
    ASSERT_EQ(removed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(removed.get(), "removed");
    ASSERT_EQ(removedToo.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(removedToo.get(), "removed") << "the second page saw it too";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(session, shop, "WaitForTokenChange", {{"Timeout", "2"}}), "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

// The seconds must be a whole number from 1 to 120, checked before the user is asked; the user's
// consent is needed as for GetCertificates; and a close ends the wait with its code.
TEST_F(Signing, WaitingForATokenNeedsItsSecondsAndConsentAndEndsWithTheSession) {
    answers({"deny", "once"});
    const std::string session = open(shop);
    for (const char* timeout : {"", "0", "121", "1000", "-5", "+5", "1.5", " 7", "7 ", "ten"})
        EXPECT_EQ(call(session, shop, "WaitForTokenChange", {{"Timeout", timeout}}), "61310")
            << "\"" << timeout << "\"";
    EXPECT_EQ(call(session, shop, "WaitForTokenChange"), "61310") << "no Timeout";
    EXPECT_EQ(dialogCount(), 0u);
    EXPECT_EQ(call(session, shop, "WaitForTokenChange", {{"Timeout", "120"}}), "61301");
    EXPECT_EQ(dialogCount(), 1u);

    const std::string closed = open(bank);
    const std::size_t begun = cancellableCalls();
    std::future<std::string> cancelled = waitForTokenLater(closed, bank, "120");
    ASSERT_TRUE(cancellableCallsBegun(begun + 1)) << harness_.log();
    EXPECT_EQ(call(closed, bank, "QuillarClose"), "<none>");
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), "61316");
}

} // namespace
} // namespace quillar::testing
