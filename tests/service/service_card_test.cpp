// Signing with a card through the real PC/SC stack and the real service over HTTPS, as pages do:
// an emulated card (an RSA-2048 key and its certificate of a test CA) in a virtual reader of
// pcscd, reached through OpenSC's module beside the SoftHSM2 tokens. The card is pulled out and
// put back, a second card sits in a second reader, and pcscd stops and starts under the service.
// openssl checks every signature.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "card_stack.h"

namespace quillar::testing {
namespace {

const std::string pinLine = "pin " + std::string(pin);
const char* const softHsmSubjects[] = {"CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW",
                                       "CN=Quillar Each Use Signer,O=KORVENTAQuillar Tests,C=TW",
                                       "CN=Quillar RSA Signer,O=KORVENTAQuillar Tests,C=TW"};

void expectSoftHsmListed(const std::map<std::string, nlohmann::json>& listing,
                         const std::string& when) {
    for (const char* subject : softHsmSubjects)
        EXPECT_EQ(listing.count(subject), 1u) << when << ": " << subject;
}

// Milliseconds the call took, and its answer.
template <typename Call> std::pair<std::int64_t, std::string> timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    std::string answer = call();
    const auto took = std::chrono::steady_clock::now() - start;
    return {std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), answer};
}

TEST_F(CardPages, TheCardIsListedBesideTheSoftHsmTokensAndSigns) {
    answers({"always", pinLine});
    const std::string session = open(shop);
    ASSERT_FALSE(session.empty()) << harness_.log();
    ASSERT_FALSE(waitForCertificate(session, shop, cardSubject).empty())
        << call(session, shop, "GetCertificates") << "\n" << cards_.pcscdLog();
    const auto listing = listed(session, shop);
    const auto& card = listing.at(cardSubject);
    EXPECT_EQ(card["token"], cardToken);
    EXPECT_EQ(card["keyType"], "RSA");
    EXPECT_EQ(card["keySize"], 2048);
    EXPECT_EQ(card["issuer"], "O=KORVENTAQuillar Tests,CN=Quillar Card Test CA");
    EXPECT_EQ(card["serialNumber"], "2001");
    EXPECT_EQ(card["keyUsage"], nlohmann::json::array({"digitalSignature", "nonRepudiation"}));
    EXPECT_EQ(fromBase64(card["certificate"].get<std::string>()),
              readAll(cards_.work() / "card1.der"));
    expectSoftHsmListed(listing, "beside the card");
    const std::string id = card["id"].get<std::string>();

    const struct {
        const char* what;
        const char* algorithm;
        const char* digest;
        const char* padding;
        std::vector<std::string> options;
    } cases[] = {
        {"PKCS1 SHA-256", "SHA-256", "sha256", "PKCS1", {"-pkeyopt", "digest:sha256"}},
        {"PKCS1 SHA-512", "SHA-512", "sha512", "", {"-pkeyopt", "digest:sha512"}},
        {"PSS SHA-256", "SHA-256", "sha256", "PSS", pssOptions("sha256")},
        {"PSS SHA-384", "SHA-384", "sha384", "PSS", pssOptions("sha384")},
    };
    for (const auto& c : cases) {
        const std::string hash = hashOf(std::string("card document ") + c.what, c.digest);
        const std::string answer = signHash(session, shop, id, base64(hash), c.algorithm,
                                            c.padding);
        EXPECT_TRUE(cardVerifies("card1.pem", hash, fromBase64(answer), c.options))
            << c.what << ": " << answer;
    }

    // Signed data: a CMS that openssl verifies up to the card's CA, detached and not.
    const std::string data = "An agreement, signed with a card.\n";
    for (const bool detached : {true, false}) {
        const std::string answer = signData(session, shop, id, data, detached);
        const CmsVerification verified =
            cmsVerification(harness_.folder(), fromBase64(answer), cards_.work() / "ca.pem",
                            detached ? std::optional(data) : std::nullopt);
        const char* const form = detached ? "detached" : "attached";
        EXPECT_EQ(verified.exitCode, 0) << form << ": " << answer.substr(0, 80) << "\n"
                                        << verified.output;
        EXPECT_EQ(verified.content, data) << form;
    }
    EXPECT_EQ(dialogCount(), 2u) << "one consent and one PIN for the whole session";
    EXPECT_NE(readAll(dialogs()).find(cardToken), std::string::npos) << readAll(dialogs());
    EXPECT_EQ(harness_.log().find(pin), std::string::npos);
}

// The card pulled out while pages hold sessions (one of them logged in) answers its code at
// once; put back, it is listed for both pages and signs again after a new PIN question.
TEST_F(CardPages, ACardPulledOutAndPutBackIsListedAndSignsAfterANewPin) {
    answers({"always", pinLine, "always"});
    const std::string signer = open(shop);
    const std::string id = waitForCertificate(signer, shop, cardSubject);
    ASSERT_FALSE(id.empty()) << call(signer, shop, "GetCertificates");
    const std::string hash = hashOf("before and after", "sha256");
    ASSERT_TRUE(cardVerifies("card1.pem", hash,
                             fromBase64(signHash(signer, shop, id, base64(hash))),
                             {"-pkeyopt", "digest:sha256"}));
    const std::string watcher = open(bank);
    ASSERT_EQ(waitForCertificate(watcher, bank, cardSubject), id);
    ASSERT_EQ(dialogCount(), 3u);

    cards_.pull(0);
    // A signature right after the pull may reach OpenSC before pcscd has seen the card go: its
    // C_Sign then fails with a general error while the card still counts as in its slot, which
    // the page gets as tokenError (61314). Once the card's absence shows, 61308. No call waits
    // for the card, and within 5 s of the pull the page gets 61308.
    const auto pulledAt = std::chrono::steady_clock::now();
    std::string seen;
    for (std::string answer; answer != "61308" &&
                             std::chrono::steady_clock::now() - pulledAt < std::chrono::seconds(5);) {
        const auto [ms, text] = timed([&] { return signHash(signer, shop, id, base64(hash)); });
        answer = text;
        seen += answer + " ";
        EXPECT_TRUE(answer == "61308" || answer == "61314") << answer;
        EXPECT_LT(ms, 5000) << "the call waited for the missing card";
    }
    EXPECT_TRUE(seen.ends_with("61308 ")) << "tokenRemoved within 5 s; the answers: " << seen;
    EXPECT_EQ(dialogCount(), 3u) << "no PIN asked for a card that is not there";
    for (const auto& [session, origin] : {std::pair{signer, shop}, std::pair{watcher, bank}}) {
        EXPECT_TRUE(waitForCertificate(session, origin, cardSubject, false).empty()) << origin;
        expectSoftHsmListed(listed(session, origin), std::string("card out, ") + origin);
    }

    cards_.insert(0);
    answers({pinLine});
    // The page that signed before lists the card again (its login ended with the card).
    EXPECT_EQ(waitForCertificate(signer, shop, cardSubject), id)
        << call(signer, shop, "GetCertificates");
    EXPECT_EQ(waitForCertificate(watcher, bank, cardSubject), id);
    const std::string again = signHash(signer, shop, id, base64(hash));
    EXPECT_TRUE(cardVerifies("card1.pem", hash, fromBase64(again), {"-pkeyopt", "digest:sha256"}))
        << again;
    EXPECT_EQ(dialogCount(), 4u) << "the card put back asks for its PIN again";
}

// A page that waits for a card hears it go and come back as it happens; the login it held went
// with the card, so its first signature afterwards asks for the PIN and signs, also when no
// call at all met the card missing.
TEST_F(CardPages, AWaitingPageSeesTheCardGoAndComeBackAndSignsAfterANewPin) {
    answers({"always", pinLine, pinLine});
    const std::string session = open(shop);
    const std::string id = waitForCertificate(session, shop, cardSubject);
    ASSERT_FALSE(id.empty()) << call(session, shop, "GetCertificates");
    const std::string hash = hashOf("a card that comes back", "sha256");
    ASSERT_TRUE(cardVerifies("card1.pem", hash, fromBase64(signHash(session, shop, id, base64(hash))),
                             {"-pkeyopt", "digest:sha256"}));

    for (const auto& [change, expected] : {std::pair{0, "removed"}, std::pair{1, "inserted"}}) {
        const std::size_t begun = cancellableCalls();
        std::future<std::string> waited = waitForTokenLater(session, shop, "30");
        ASSERT_TRUE(cancellableCallsBegun(begun + 1)) << harness_.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "answered before the card moved: " << waited.get();
        const auto moved = std::chrono::steady_clock::now();
        if (change == 0)
            cards_.pull(0);
        else
            cards_.insert(0);
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready) << expected;
        EXPECT_EQ(waited.get(), expected);
        // The card's own time to come up in pcscd (about 0.4 s) plus the wait's look (4 a second).
        EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(3)) << expected;
    }

    const std::string again = signHash(session, shop, id, base64(hash));
    EXPECT_TRUE(cardVerifies("card1.pem", hash, fromBase64(again), {"-pkeyopt", "digest:sha256"}))
        << again;
    EXPECT_EQ(dialogCount(), 3u) << "consent, the PIN, and the PIN again for the card put back";

    // Out and back with no call in between: the first signature asks for the PIN and signs.
    answers({pinLine});
    cards_.pull(0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cards_.insert(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the card comes up in pcscd
    const std::string afterQuietReturn = signHash(session, shop, id, base64(hash));
    EXPECT_TRUE(cardVerifies("card1.pem", hash, fromBase64(afterQuietReturn),
                             {"-pkeyopt", "digest:sha256"}))
        << afterQuietReturn;
    EXPECT_EQ(dialogCount(), 4u) << "the PIN once more";
}

// A wrong PIN: the emulated card answers it with a status OpenSC reports as a general error, so
// the page may get tokenError rather than wrongPin; either way no signature, and the right PIN
// then signs without the card being pulled.
TEST_F(CardPages, AWrongPinFailsAndTheRightOneThenSigns) {
    answers({"always", "pin 000000", pinLine});
    const std::string session = open(shop);
    const std::string id = waitForCertificate(session, shop, cardSubject);
    ASSERT_FALSE(id.empty());
    const std::string hash = hashOf("wrong, then right", "sha256");
    const std::string wrong = signHash(session, shop, id, base64(hash));
    EXPECT_TRUE(wrong == "61304" || wrong == "61314") << "wrongPin or tokenError: " << wrong;
    const std::string right = signHash(session, shop, id, base64(hash));
    EXPECT_TRUE(cardVerifies("card1.pem", hash, fromBase64(right), {"-pkeyopt", "digest:sha256"}))
        << right;
    EXPECT_EQ(dialogCount(), 3u);
    EXPECT_EQ(harness_.log().find("000000"), std::string::npos);
}

TEST_F(CardPages, TwoCardsInTwoReadersAreListedApartAndEachSigns) {
    cards_.insert(1);
    answers({"always", pinLine, pinLine});
    const std::string session = open(shop);
    const std::string first = waitForCertificate(session, shop, cardSubject);
    const std::string second = waitForCertificate(session, shop, secondCardSubject);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty()) << call(session, shop, "GetCertificates");
    EXPECT_NE(first.substr(0, first.find(':')), second.substr(0, second.find(':')))
        << first << " " << second << ": each card's serial number";
    const std::string hash = hashOf("two cards", "sha256");
    for (const auto& [id, certificate] :
         {std::pair{first, "card1.pem"}, std::pair{second, "card2.pem"}}) {
        const std::string answer = signHash(session, shop, id, base64(hash));
        EXPECT_TRUE(
            cardVerifies(certificate, hash, fromBase64(answer), {"-pkeyopt", "digest:sha256"}))
            << certificate << ": " << answer;
    }
    EXPECT_EQ(dialogCount(), 3u) << "consent, and each card's own PIN";
}

// pcscd stopping under the service: the listing answers at once with the SoftHSM2 tokens, and
// the card is back once pcscd runs again.
TEST_F(CardPages, PcscdStoppedLeavesTheOtherTokensAndStartedAgainTheCard) {
    answers({"always"});
    const std::string session = open(shop);
    const std::string id = waitForCertificate(session, shop, cardSubject);
    ASSERT_FALSE(id.empty());
    cards_.stopPcscd();
    const auto [ms, text] = timed([&] { return call(session, shop, "GetCertificates"); });
    EXPECT_LT(ms, 3000) << "the listing waited for pcscd";
    const auto after = listed(session, shop);
    EXPECT_EQ(after.count(cardSubject), 0u) << text;
    expectSoftHsmListed(after, "pcscd stopped");
    ASSERT_TRUE(cards_.startPcscd()) << cards_.pcscdLog();
    EXPECT_EQ(waitForCertificate(session, shop, cardSubject), id) << cards_.pcscdLog();
}

TEST_F(CardPagesBeforePcscd, PcscdStartedAfterTheServiceBringsTheCard) {
    answers({"always"});
    const std::string session = open(shop);
    const auto before = listed(session, shop);
    EXPECT_EQ(before.count(cardSubject), 0u);
    expectSoftHsmListed(before, "no pcscd yet");
    ASSERT_TRUE(cards_.startPcscd()) << cards_.pcscdLog();
    EXPECT_FALSE(waitForCertificate(session, shop, cardSubject).empty())
        << call(session, shop, "GetCertificates") << "\n" << cards_.pcscdLog();
}

} // namespace
} // namespace quillar::testing
