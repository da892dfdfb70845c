// Pages side by side: while one page's call waits for the person (its consent question or its PIN
// dialog, answered late by the scripted pinentry), every other page is answered; the waiting
// page's signature still arrives and verifies, its next call comes after it, and closing, a
// dropped connection or the service's stop while it waits lose nothing and leave nothing behind.
// A call that waits for an event (the test adapter's, until it is cancelled or 30 s pass) ends
// once its session closes or its page goes away, and no other page's call with it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "signing_pages.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* news = "https://news.example";
const std::string ecSubject = "CN=Quillar EC Signer,O=KORVENTAQuillar Tests,C=TW";
const std::string pinLine = std::string("pin ") + pin;

bool pending(const std::future<std::string>& answer) {
    return answer.wait_for(0s) == std::future_status::timeout;
}

int serviceThreads(int pid) {
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

class SideBySide : public Signing {
  protected:
    // The EC key's id, found through a page of its own that the user allows once (the plan's
    // first line must be that answer).
    std::string ecKey() const {
        return certificateIds(open("https://setup.example"), "https://setup.example").at(ecSubject);
    }
    std::future<std::string> signLater(const std::string& session, const std::string& origin,
                                       const std::string& id, const std::string& hash) const {
        return std::async(
            std::launch::async, [=, this] { return signHash(session, origin, id, base64(hash)); });
    }
    std::future<std::string> callLater(const std::string& session, const std::string& origin,
                                       const std::string& function) const {
        return std::async(
            std::launch::async, [=, this] { return call(session, origin, function); });
    }
    // A page of the demo adapter: a new session, its Echo and an adapter call, all answered.
    void otherPageIsAnswered(const std::string& origin) const {
        const std::string session = open(origin, "QuillarDemo");
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(call(session, origin, "Echo"), "0");
        EXPECT_EQ(call(session, origin, "DemoEcho", {{"Data", "still here"}}), "still here");
        EXPECT_EQ(call(session, origin, "QuillarClose"), "<none>");
    }
    // A session of the test adapter whose "WaitForCancel" waits until the service cancels it.
    std::string openWaiting(const std::string& origin) const {
        const HttpReply reply = post({{"SessionId", ""},
                                      {"FunctionName", "Echo"},
                                      {"LibDir", "QuillarTest"},
                                      {"ComName", "Waits"},
                                      {"minServerVersion", service::serviceVersion}},
                                     origin);
        return reply.values.count("SessionID") ? reply.values.at("SessionID") : "";
    }
    // Waits until the scripted pinentry has shown that many dialogs.
    bool dialogsShown(std::size_t count) const {
        for (int i = 0; i < 500 && dialogCount() < count; ++i)
            std::this_thread::sleep_for(20ms);
        return dialogCount() >= count;
    }
};

// The page waits in either dialog; everyone else goes on.
TEST_F(SideBySide, OtherPagesAreAnsweredWhileOnePageWaitsForThePerson) {
    const struct {
        const char* what;
        std::vector<std::string> plan;
    } cases[] = {
        {"in the PIN dialog", {"once", "once", "after 6000 " + pinLine}},
        {"in the consent question", {"once", "after 6000 once", pinLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answers(c.plan);
        const std::string id = ecKey();
        const std::string hash = hashOf(c.what, "sha256");
        const std::string session = open(shop);
        std::future<std::string> signature = signLater(session, shop, id, hash);
        ASSERT_TRUE(dialogsShown(2));
        // Its next call waits behind it; the other pages do not.
        std::future<std::string> next = callLater(session, shop, "GetCertificates");
        otherPageIsAnswered(news);
        EXPECT_EQ(call(session, shop, "Echo"), "0") << "the service's own answer, at once";
        EXPECT_TRUE(pending(signature)) << "the other pages came first";
        EXPECT_TRUE(pending(next));

        const std::string signed_ = fromBase64(signature.get());
        EXPECT_TRUE(verifies("01.pem", hash, signed_, {})) << signed_.size();
        EXPECT_TRUE(nlohmann::json::parse(next.get(), nullptr, false).is_array());
        EXPECT_EQ(call(session, shop, "QuillarClose"), "<none>");
    }
}

// Sixteen pages (tabs of one site, which the user allowed always) wait at once in their PIN
// dialogs, which take turns; a seventeenth page is answered meanwhile, every signature verifies,
// and the threads they took are gone again once they are done.
TEST_F(SideBySide, SixteenWaitingPagesAllSignAndLeaveNoThreads) {
    constexpr const char* site = "https://pages.example";
    std::vector<std::string> plan{"always"};
    for (int page = 0; page < 16; ++page)
        plan.push_back("after 150 " + pinLine);
    answers(plan);
    const std::string id = certificateIds(open(site), site).at(ecSubject);
    const int threadsBefore = serviceThreads(service_->pid());

    std::vector<std::string> sessions;
    std::vector<std::future<std::string>> signatures;
    const std::string hash = hashOf("sixteen", "sha256");
    for (int page = 0; page < 16; ++page) {
        sessions.push_back(open(site));
        signatures.push_back(signLater(sessions.back(), site, id, hash));
    }
    ASSERT_TRUE(dialogsShown(2));
    otherPageIsAnswered(news);
    int done = 0;
    for (const auto& signature : signatures)
        done += pending(signature) ? 0 : 1;
    EXPECT_LT(done, 16) << "the other page was answered while pages still waited";

    for (int page = 0; page < 16; ++page) {
        const std::string answer = signatures[page].get();
        EXPECT_TRUE(verifies("01.pem", hash, fromBase64(answer), {}))
            << "page " << page << " answered " << answer.substr(0, 100);
        call(sessions[page], site, "QuillarClose");
    }
    // A thread with nothing to do ends after two seconds.
    int threads = serviceThreads(service_->pid());
    for (int i = 0; i < 100 && threads > threadsBefore; ++i) {
        std::this_thread::sleep_for(100ms);
        threads = serviceThreads(service_->pid());
    }
    EXPECT_LE(threads, threadsBefore);
}

// Closing the session while its call waits: the close is answered, the call still finishes
// with a signature that verifies, and only then is the adapter let go (the session is gone).
TEST_F(SideBySide, ClosingWhileACallWaitsLetsTheCallFinish) {
    answers({"once", "once", "after 3000 " + pinLine});
    const std::string id = ecKey();
    const std::string hash = hashOf("closed", "sha256");
    const std::string session = open(shop);
    std::future<std::string> signature = signLater(session, shop, id, hash);
    ASSERT_TRUE(dialogsShown(2));
    EXPECT_EQ(call(session, shop, "QuillarClose"), "<none>");
    EXPECT_TRUE(pending(signature));
    EXPECT_TRUE(verifies("01.pem", hash, fromBase64(signature.get()), {}));
    EXPECT_EQ(call(session, shop, "GetCertificates"), "61009")
        << "the id names no session any more (a new one needs its component)";
    EXPECT_TRUE(harness_.waitForLog("Release adapter state: Success")) << harness_.log();
}

// The page goes away while its call waits: the call ends, its answer is dropped, and the
// session signs again without another PIN.
TEST_F(SideBySide, ADroppedConnectionLeavesTheSessionUsable) {
    answers({"once", "once", "after 2500 " + pinLine});
    const std::string id = ecKey();
    const std::string hash = hashOf("dropped", "sha256");
    const std::string session = open(shop);
    const HttpReply dropped =
        harness_.post(parameterBody(json({{"SessionId", session},
                                          {"FunctionName", "SignHash"},
                                          {"CertificateId", id},
                                          {"Hash", base64(hash)},
                                          {"HashAlgorithm", "SHA-256"}})),
                      {"-H", std::string("Origin: ") + shop, "--max-time", "1"});
    EXPECT_EQ(dropped.clientExit, 28) << "curl gave up waiting";
    // Its next call waits behind the dropped one, then signs with the login that one made.
    const std::string signed_ = fromBase64(signHash(session, shop, id, base64(hash)));
    EXPECT_TRUE(verifies("01.pem", hash, signed_, {}));
    EXPECT_EQ(dialogCount(), 3u) << "no second PIN dialog";
}

// The service is told to stop while a page waits in a dialog that nobody answers: it ends
// within its stop time, and so does the dialog program.
TEST_F(SideBySide, StoppingWhileAPageWaitsEndsTheServiceAndTheDialog) {
    answers({"once", "once", "hang"});
    const std::string id = ecKey();
    const std::string session = open(shop);
    std::future<std::string> signature = signLater(session, shop, id, hashOf("stop", "sha256"));
    ASSERT_TRUE(dialogsShown(3));
    const std::string transcript = readAll(dialogs());
    const auto last = transcript.rfind("=== dialog ");
    const int dialogPid = std::atoi(transcript.c_str() + last + 11);
    ASSERT_GT(dialogPid, 0) << transcript;

    ::kill(service_->pid(), SIGTERM);
    const std::optional<int> ended = service_->waitFor(5000);
    ASSERT_TRUE(ended) << "still running 5 s after SIGTERM\n" << harness_.log();
    EXPECT_EQ(*ended, 0);
    for (int i = 0; i < 50 && fs::exists("/proc/" + std::to_string(dialogPid)); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(dialogPid))) << "the dialog program runs on";
    const std::string answer = signature.get();
    EXPECT_TRUE(answer == "61303" || answer == "61024" || answer == "<none>") << answer;
}

// Closing a session whose call waits for an event: the close is answered, the call ends at once
// as cancelled (not after its 30 s), and only then is its adapter let go; another page's waiting
// call goes on until its own session closes.
TEST_F(SideBySide, ClosingEndsACallThatWaitsForAnEvent) {
    const std::string closed = openWaiting(shop);
    const std::string other = openWaiting(news);
    ASSERT_FALSE(closed.empty());
    ASSERT_FALSE(other.empty());
    const std::size_t begun = cancellableCalls();
    std::future<std::string> cancelled = callLater(closed, shop, "WaitForCancel");
    std::future<std::string> goesOn = callLater(other, news, "WaitForCancel");
    ASSERT_TRUE(cancellableCallsBegun(begun + 2)) << harness_.log();

    EXPECT_EQ(call(closed, shop, "QuillarClose"), "<none>");
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(cancelled.get(), "cancelled");
    EXPECT_TRUE(harness_.waitForLog("Release adapter state: Success")) << harness_.log();
    EXPECT_TRUE(appearInOrder(harness_.log(),
                              {"Component result: cancelled", "Release adapter state: Success"}))
        << harness_.log();
    EXPECT_TRUE(pending(goesOn)) << "the other page's call was cancelled too";

    EXPECT_EQ(call(other, news, "QuillarForceRelease"), "<none>");
    ASSERT_EQ(goesOn.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(goesOn.get(), "cancelled");
}

// The page closes its connection while its call waits for an event: the call ends within a look
// of the watch, its answer is dropped, and the session answers its next call, which learns how
// the wait ended. Another page's waiting call goes on.
TEST_F(SideBySide, APageThatGoesAwayEndsItsWaitingCall) {
    const std::string session = openWaiting(shop);
    const std::string other = openWaiting(news);
    const std::size_t begun = cancellableCalls();
    std::future<std::string> goesOn = callLater(other, news, "WaitForCancel");
    ASSERT_TRUE(cancellableCallsBegun(begun + 1));
    const HttpReply dropped =
        harness_.post(parameterBody(json({{"SessionId", session}, {"FunctionName", "WaitForCancel"}})),
                      {"-H", std::string("Origin: ") + shop, "--max-time", "1"});
    EXPECT_EQ(dropped.clientExit, 28) << "curl gave up waiting";

    EXPECT_EQ(call(session, shop, "LastWait"), "cancelled")
        << "the next call came after the wait ended by itself";
    EXPECT_TRUE(harness_.waitForLog("Page gone, cancel the call of session index")) << harness_.log();
    EXPECT_EQ(call(session, shop, "Echo"), "0") << "the session lives on";
    EXPECT_TRUE(pending(goesOn)) << "the other page's call was cancelled too";

    EXPECT_EQ(call(other, news, "QuillarClose"), "<none>");
    EXPECT_EQ(goesOn.get(), "cancelled");
}

// The service is told to stop while a call waits for an event: the call ends as cancelled, its
// page gets that answer, and the service ends at once with its engines stopped.
TEST_F(SideBySide, StoppingEndsACallThatWaitsForAnEvent) {
    const std::string session = openWaiting(shop);
    const std::size_t begun = cancellableCalls();
    std::future<std::string> cancelled = callLater(session, shop, "WaitForCancel");
    ASSERT_TRUE(cancellableCallsBegun(begun + 1)) << harness_.log();
    ::kill(service_->pid(), SIGTERM);
    const std::optional<int> ended = service_->waitFor(5000);
    ASSERT_TRUE(ended) << "still running 5 s after SIGTERM\n" << harness_.log();
    EXPECT_EQ(*ended, 0);
    EXPECT_EQ(cancelled.get(), "cancelled");
    EXPECT_EQ(harness_.log().find("Adapter calls still running"), std::string::npos)
        << harness_.log();
}

// A page fires a thousand calls at one session without waiting: sixteen wait their turn behind
// the running one, the rest are refused at once with their code, and once the queue has drained
// the session answers again.
TEST_F(SideBySide, AFloodOfCallsOnOneSessionIsBounded) {
    answers({"after 4000 once"});
    const std::string session = open(shop);
    std::future<std::string> first = callLater(session, shop, "GetCertificates");
    ASSERT_TRUE(dialogsShown(1));

    // One curl, a thousand requests in parallel, each answer on a line of its own.
    const fs::path config = harness_.folder() / "flood.curl";
    const fs::path body = harness_.folder() / "flood.body";
    writeAll(body,
             parameterBody(json({{"SessionId", session}, {"FunctionName", "GetCertificates"}})));
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        if (i > 0)
            text += "next\n";
        text += "url = \"https://localhost:56722/\"\ndata-binary = \"@" + body.string() +
                "\"\nheader = \"Origin: " + shop + "\"\nwrite-out = \"\\n\"\ncacert = \"" +
                harness_.rootCertificate().string() + "\"\n";
    }
    writeAll(config, text);
    const platform::ProgramOutput flood = platform::runAndRead(
        {QUILLAR_CURL, "-s", "--max-time", "60", "--parallel", "--parallel-immediate",
         "--parallel-max", "200", "-K", config.string()},
        {}, 64 << 20);
    int busy = 0;
    int listed = 0;
    const std::regex result("\"result\": *\"([A-Za-z0-9+/=]*)\"");
    for (auto match = std::sregex_iterator(flood.output.begin(), flood.output.end(), result);
         match != std::sregex_iterator(); ++match) {
        const std::string answer = base64DecodeText((*match)[1].str().c_str()).value_or("");
        busy += answer == "61022" ? 1 : 0;
        listed += nlohmann::json::parse(answer, nullptr, false).is_array() ? 1 : 0;
    }
    EXPECT_EQ(busy + listed, 1000) << "curl " << flood.exitCode << ": "
                                   << flood.errors.substr(0, 500) << flood.output.substr(0, 1000);
    EXPECT_GE(busy, 1000 - 16);
    EXPECT_TRUE(nlohmann::json::parse(first.get(), nullptr, false).is_array());
    EXPECT_EQ(certificateIds(session, shop).size(), listedCertificates)
        << "the drained session answers again";
    otherPageIsAnswered(news);
}

} // namespace
} // namespace quillar::testing
