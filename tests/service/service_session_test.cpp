// A page's session life over HTTPS, and the ways the running service ends besides a stop order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process.h"
#include "service_harness.h"
#include "toolbox/mutex.h"
#include "version.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Names the adapter a session is to load. It is appended to each call that may have to open a
// session, because an id without a session cannot be served from its function name alone.
const Fields demoComponent{{"LibDir", "QuillarDemo"},
                           {"ComName", "QuillarDemo"},
                           {"minServerVersion", service::serviceVersion}};

// A flat JSON object; the tests' values hold no quote or backslash.
std::string json(const Fields& fields) {
    // The text starts as the single character "{", so a size above 1 means a field is already
    // there and a comma is due. Two fields a=1 and b=2 give {"a":"1","b":"2"}, and no fields give
    // {}.
    std::string text = "{";
    for (const auto& [key, value] : fields)
        text += (text.size() > 1 ? ",\"" : "\"") + key + "\":\"" + value + "\"";
    return text + "}";
}

// The left list is taken by value, so demoComponent and other operands stay unchanged; order and
// duplicate keys are kept. A bare braced list cannot be an operand of +, which is why callers
// spell out Fields{...}.
Fields operator+(Fields first, const Fields& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// gtest builds a new fixture for each test, so each one has its own harness and session counts do
// not carry over between tests.
class SessionLife : public ::testing::Test {
  protected:
    void SetUp() override {
        harness_.start();
        // No request goes out before the log reports this line. A fatal failure in SetUp makes
        // gtest skip the test body.
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    HttpReply call(const Fields& fields, const std::string& origin = "https://app.example") const {
        return harness_.post(parameterBody(json(fields)), {"-H", "Origin: " + origin});
    }
    std::string result(const Fields& fields,
                       const std::string& origin = "https://app.example") const {
        const HttpReply reply = call(fields, origin);
        EXPECT_EQ(reply.status, 200);
        const auto found = reply.values.find("result");
        return found == reply.values.end() ? "<none>" : found->second;
    }
    // How often the session's own adapter instance counted; a fresh instance answers "1".
    std::string count(const std::string& id) const {
        // Asking is itself a counted call, so each use raises the next answer by one. The
        // component goes along so that an id whose session is gone opens a new one instead of
        // failing.
        return result(Fields{{"SessionId", id}, {"FunctionName", "DemoCount"}} + demoComponent);
    }
    ServiceHarness harness_;
};

// A document-sized call: 600,000 characters out and back (the reply far larger than the
// engine's per-connection memory) arrive unchanged.
TEST_F(SessionLife, ADocumentSizedCallRoundTrips) {
    // This call opens the session with its component; the DemoEcho below names only the id and
    // relies on it.
    const HttpReply created =
        call(Fields{{"SessionId", "doc"}, {"FunctionName", "Echo"}} + demoComponent);
    ASSERT_EQ(created.status, 200);
    std::string document;
    // The numbers jump about (0-, 427799-, 855598-, ...), so a lost, repeated or swapped stretch
    // would show in the comparison. Digits and dashes need no JSON escaping. The loop stops at the
    // first length of 600,000 or more, so the text may run a few characters over.
    for (std::size_t i = 0; document.size() < 600000; ++i)
        document += std::to_string(i * 2654435761u % 1000003u) + "-";
    EXPECT_EQ(result({{"SessionId", "doc"}, {"FunctionName", "DemoEcho"}, {"Data", document}}),
              document);
}

TEST_F(SessionLife, EchoCallValuesCloseForceReleaseAndEviction) {
    const HttpReply created =
        call(Fields{{"SessionId", ""}, {"FunctionName", "Echo"}} + demoComponent);
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.values.at("result"), "0");
    EXPECT_EQ(created.values.at("ServerVersion"), service::serviceVersion);
    EXPECT_EQ(created.values.at("LibVersion"), "1.0.0.1");
    // The request left SessionId empty, so the service made up the id. The reply spells the key
    // SessionID, unlike the request's SessionId.
    const std::string id = created.values.at("SessionID");
    EXPECT_TRUE(id.ends_with("_SID")) << id;

    EXPECT_EQ(result({{"SessionId", id}, {"FunctionName", "DemoEcho"}, {"Data", "hello, page"}}),
              "hello, page");
    // The baseline for the check after QuillarClose: the same instance would then answer "2", a
    // fresh one "1".
    EXPECT_EQ(count(id), "1");

    EXPECT_EQ(result({{"SessionId", id},
                      {"FunctionName", "setQuillarValue"},
                      {"channel", "basket"},
                      {"domain_list", "app.example;*.trusted.example"},
                      {"timeout", "5"},
                      {"value", "three apples"}}),
              "0");
    // The value was set for app.example and *.trusted.example. The second origin matches through
    // the wildcard. The last one begins with app.example but ends in another domain, so it catches
    // a comparison that looks only at the start of the host.
    const struct {
        const char* origin;
        const char* value;
    } readers[] = {
        {"https://app.example", "three apples"},
        {"https://shop.trusted.example", "three apples"},
        {"https://evil.example", ""},
        {"https://app.example.evil.example", ""},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.origin);
        // Each page reads through a session of its own origin.
        const std::string own = "reader-" + std::string(reader.origin).substr(8);
        ASSERT_EQ(result(Fields{{"SessionId", own}, {"FunctionName", "Echo"}} + demoComponent,
                         reader.origin),
                  "0");
        EXPECT_EQ(
            result({{"SessionId", own}, {"FunctionName", "getQuillarValue"}, {"channel", "basket"}},
                   reader.origin),
            reader.value);
        call({{"SessionId", own}, {"FunctionName", "QuillarClose"}}, reader.origin);
    }

    // Closing a plain session releases it: the same id starts over with a fresh instance.
    const HttpReply closed = call({{"SessionId", id}, {"FunctionName", "QuillarClose"}});
    EXPECT_EQ(closed.status, 200);
    // A close answers 200 with no values at all, so these steps look at the whole reply through
    // call() and not at result().
    EXPECT_TRUE(closed.values.empty());
    EXPECT_EQ(count(id), "1");
    EXPECT_TRUE(call({{"SessionId", id}, {"FunctionName", "QuillarRelease"}}).values.empty());

    // A browser-mode session outlives QuillarClose; only QuillarForceRelease ends it.
    EXPECT_EQ(
        result(Fields{{"SessionId", "page-tab"}, {"FunctionName", "Echo"}, {"QuillarMode", "1"}} +
               demoComponent),
        "0");
    EXPECT_EQ(count("page-tab"), "1");
    EXPECT_TRUE(call({{"SessionId", "page-tab"}, {"FunctionName", "QuillarClose"}}).values.empty());
    // The count goes on from 1 to 2, which shows that the same instance survived the close.
    EXPECT_EQ(count("page-tab"), "2");
    EXPECT_TRUE(
        call({{"SessionId", "page-tab"}, {"FunctionName", "QuillarForceRelease"}}).values.empty());
    EXPECT_EQ(count("page-tab"), "1");
    // The count just above opened page-tab again, so it is released once more before the table is
    // filled.
    call({{"SessionId", "page-tab"}, {"FunctionName", "QuillarForceRelease"}});

    // 32 sessions fill the table; the 33rd evicts the one created first.
    auto slotId = [](int i) { return "slot-" + std::to_string(i); };
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(count(slotId(i)), "1") << slotId(i);
    // A full table still holds slot-0. This also makes slot-0 the most recently used session, so
    // its loss below shows that eviction goes by creation and not by last use.
    EXPECT_EQ(count(slotId(0)), "2");
    EXPECT_EQ(count(slotId(32)), "1");
    EXPECT_EQ(count(slotId(1)), "2");
    EXPECT_EQ(count(slotId(31)), "2");
    // This must come last: asking for the evicted slot-0 opens it again, which takes a place in
    // the full table and could push out slot-1 before it was checked.
    EXPECT_EQ(count(slotId(0)), "1") << "the first session was not evicted";
}

// The last non-empty line of the log.
std::string lastLine(const std::string& log) {
    std::istringstream lines(log);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            last = line;
    return last;
}

TEST(ServiceEnd, SuicideOnTheLockPathEndsRightAfterTheFinalRoutine) {
    ServiceHarness harness;
    platform::ChildProcess& service = harness.start();
    ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success")) << harness.log();
    // Only the lock path: the mutex held by this process is the instruction.
    MutexHandle held = lockNamedMutex("KORVENTAQuillar.exeQuillarInstruction_Suicide", 1000);
    ASSERT_TRUE(held);
    EXPECT_EQ(service.wait(), 0);
    releaseNamedMutex(std::move(held));
    const std::string log = harness.log();
    EXPECT_TRUE(
        appearInOrder(log, {"Recivie Suicide message", "[QuillarFinal] Release adapters success",
                            "[QuillarFinal] Ready to suicide"}))
        << log;
    // This way out ends with the final routine: no port release and no "terminated" line may
    // follow, while the session lock test below expects both.
    EXPECT_NE(lastLine(log).find("[QuillarFinal] Ready to suicide"), std::string::npos) << log;
    EXPECT_EQ(log.find("Releasing port: "), std::string::npos) << log;
    EXPECT_EQ(log.find(" terminated."), std::string::npos) << log;
}

// The mock session manager on a private system bus, driven through a pipe.
class SessionManager {
  public:
    explicit SessionManager(const fs::path& folder) : answers_(folder / "mock-out") {
        const fs::path commands = folder / "mock-in";
        if (platform::runShell("mkfifo '" + commands.string() + "'") != 0)
            return;
        // The paths are passed as $0 to $3, so the shell never parses them as script text. With
        // exec the mock replaces the shell, so mock_ watches and waits for the mock itself.
        mock_ = platform::spawnHidden(
            {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" \"$1\" < \"$2\" > \"$3\"", LOGIND_MOCK,
             folder.string(), commands.string(), answers_.string()});
        // Opening a pipe for writing blocks until someone opens it for reading, so it is tried
        // only when the process was started.
        if (mock_)
            input_.open(commands); // opens once the mock reads
    }
    ~SessionManager() {
        // Closing comes before the wait because it gives the mock its end of input; a mock still
        // reading commands would otherwise keep wait() from returning.
        input_.close();
        if (mock_)
            mock_->wait();
    }
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // "ready ADDRESS SESSION" once the bus and the mock answer; empty when they did not come up.
    std::string ready() {
        return waitForLine([](const std::string& line) { return line.starts_with("ready "); });
    }
    bool command(const std::string& line) {
        // std::endl also flushes; a line left in the stream's buffer would not reach the mock.
        input_ << line << std::endl;
        const std::size_t wanted = ++sent_;
        std::size_t seen = 0;
        return !waitForLine([&](const std::string& answer) {
                    return answer == "done" && ++seen == wanted;
                }).empty();
    }

  private:
    // Reads the answer file from its top every 20 ms until a line matches. An empty string means
    // 15 s passed, the mock ended or it was never started, so callers need no separate check for a
    // failed start.
    template <typename Match> std::string waitForLine(Match match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (mock_ && std::chrono::steady_clock::now() < deadline && !mock_->exitCodeIfEnded()) {
            std::ifstream file(answers_);
            for (std::string line; std::getline(file, line);)
                if (match(line))
                    return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    fs::path answers_;
    std::unique_ptr<platform::ChildProcess> mock_;
    std::ofstream input_;
    std::size_t sent_ = 0;
};

TEST(ServiceEnd, SessionLockStopsTheServiceWithTheTeardown) {
    if (!fs::exists(LOGIND_MOCK) ||
        platform::runShell("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbusmock is missing";
    ServiceHarness harness;
    // Declared after the harness whose folder it uses, so it is destroyed first, while the harness
    // still exists.
    SessionManager manager(harness.folder());
    const std::string ready = manager.ready();
    ASSERT_FALSE(ready.empty()) << "the mock session manager did not come up";
    // substr(6) drops "ready ", and the two reads split the rest at white space: "ready A B" gives
    // address A and session B.
    std::istringstream words(ready.substr(6));
    std::string address;
    std::string session;
    words >> address >> session;
    // Set in this process so that the service started next inherits them, and removed right after
    // the start so that later tests do not run with the mock's bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_SESSION_ID", session.c_str(), 1);
    platform::ChildProcess& service = harness.start();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("XDG_SESSION_ID");
    ASSERT_TRUE(harness.waitForLog("KORVENTAQuillar initialization: Success")) << harness.log();

    ASSERT_TRUE(manager.command("lock"));
    EXPECT_EQ(service.wait(), 0);
    const std::string log = harness.log();
    EXPECT_EQ(log.find("Session events: not available"), std::string::npos) << log;
    // Unlike the lock path above, this end goes on past the final routine: the three ports are
    // released in turn and the "terminated" line closes the log.
    EXPECT_TRUE(appearInOrder(
        log, {"Receive windows lock signal", "[QuillarFinal] Release adapters success",
              "[QuillarFinal] Ready to suicide", "Releasing port: 56722", "Releasing port: 56822",
              "Releasing port: 56922", "KORVENTAQuillar terminated."}))
        << log;
}

} // namespace
} // namespace quillar::testing
