// The request gate seen from a page: methods, preflight, Host, origin, body and TLS versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_harness.h"
#include "version.h"

namespace quillar::testing {
namespace {

// Posted by the tests below as a well-formed request, so that only the headers, URL or TLS
// settings around it decide the answer. It names the program's own serviceVersion as the minimum,
// so it stays valid when the version changes.
const std::string echo = R"({"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo",)"
                         R"("ComName":"QuillarDemo","minServerVersion":")" +
                         std::string(service::serviceVersion) + R"("})";

// Googletest builds a new fixture for each test, so every test here has its own service and log,
// and none depends on what another one sent. The harness owns the child process; service_ only
// borrows it.
class GateTest : public ::testing::Test {
  protected:
    // Waits for the success line before any request, because a call sent earlier could meet a
    // closed port. A fatal assertion in SetUp keeps the test body from running, so a failed start
    // is reported once, with its log.
    void SetUp() override {
        service_ = &harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    ServiceHarness harness_;
    platform::ChildProcess* service_ = nullptr;
};

// One row of the table in the next test. The status decides how much of it is compared: with 0 the
// row ends after curl's exit code, so result and allowOrigin count only for rows that get a reply.
struct Case {
    // More than a label: the loop compares it with "query names nothing" to add a query to the URL
    // and with "keep-alive" to expect that header. Renaming either row changes what is tested.
    const char* name;
    std::vector<std::string> arguments; // curl arguments besides the URL
    bool withEcho;                      // post the Echo request as the body
    int status;                         // 0: the connection is closed without a reply
    const char* result;                 // expected "result", or null when not checked
    // Expected Access-Control-Allow-Origin, "" for none. A Host refusal comes before the origin
    // is read, so its reply has none.
    const char* allowOrigin;
};

TEST_F(GateTest, AnswersOrRefusesEachKindOfRequest) {
    // Lacks the private network header on purpose: alone it is the refused case, and the rows that
    // add the header with "true" or "True" show that the value is matched by exact case.
    const std::vector<std::string> preflight{"-X", "OPTIONS",
                                             "-H", "Origin: https://app.example",
                                             "-H", "Access-Control-Request-Method: POST"};
    // Takes both lists by value, so appending to base leaves the shared preflight list as it was
    // for the next row.
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // The Host rows pin down a text comparison: "localhost:anything" passes although its port is
    // no number, while "localhost" without a colon and "LOCALHOST:56722" are refused. The origin
    // rows show the Referer stepping in when Origin is absent or "null", cut to scheme, host and
    // port.
    const Case cases[] = {
        {"GET", {"-X", "GET"}, false, 0, nullptr, ""},
        {"PUT", {"-X", "PUT", "-H", "Origin: https://app.example"}, false, 0, nullptr, ""},
        {"preflight", with(preflight, {"-H", "Access-Control-Request-Private-Network: true"}),
         false, 204, nullptr, "https://app.example"},
        {"preflight without private network", preflight, false, 0, nullptr, ""},
        {"preflight with True",
         with(preflight, {"-H", "Access-Control-Request-Private-Network: True"}), false, 0, nullptr,
         ""},
        {"echo", {"-H", "Origin: https://app.example"}, true, 200, "0", "https://app.example"},
        {"host any port text",
         {"-H", "Origin: https://a.example", "-H", "Host: localhost:anything"},
         true,
         200,
         "0",
         "https://a.example"},
        {"host 127.0.0.1",
         {"-H", "Origin: https://a.example", "-H", "Host: 127.0.0.1:56922"},
         true,
         200,
         "0",
         "https://a.example"},
        {"host without port",
         {"-H", "Origin: https://a.example", "-H", "Host: localhost"},
         true,
         200,
         "61904",
         ""},
        {"host upper case",
         {"-H", "Origin: https://a.example", "-H", "Host: LOCALHOST:56722"},
         true,
         200,
         "61904",
         ""},
        {"host ipv6",
         {"-H", "Origin: https://a.example", "-H", "Host: [::1]:56722"},
         true,
         200,
         "61904",
         ""},
        {"host other",
         {"-H", "Origin: https://a.example", "-H", "Host: example.com"},
         true,
         200,
         "61904",
         ""},
        {"origin null uses referer",
         {"-H", "Origin: null", "-H", "Referer: https://app.example/a/b.html"},
         true,
         200,
         "0",
         "https://app.example"},
        {"referer with port",
         {"-H", "Referer: https://app.example:444"},
         true,
         200,
         "0",
         "https://app.example:444"},
        {"referer without slash", {"-H", "Referer: app.example"}, true, 200, "61012", ""},
        {"no origin no referer", {}, true, 200, "61012", ""},
        {"query names nothing", {"-H", "Referer: nothing"}, true, 200, "61012", ""},
        // Sessions and values are keyed by the origin: anything else is refused.
        {"file origin", {"-H", "Origin: file://"}, true, 200, "61012", ""},
        {"origin with a path", {"-H", "Origin: https://a.example/x"}, true, 200, "61012", ""},
        {"origin with a blank", {"-H", "Origin: https://a .example"}, true, 200, "61012", ""},
        {"origin not ascii", {"-H", "Origin: https://k\xc3\xb6ln.example"}, true, 200, "61012", ""},
        {"origin 8 KiB",
         {"-H", "Origin: https://" + std::string(8 * 1024, 'a')},
         true,
         200,
         "61012",
         ""},
        {"keep-alive",
         {"-H", "Origin: https://a.example", "-H", "Connection: Keep-Alive"},
         true,
         200,
         "0",
         "https://a.example"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The query offers an origin and a host that would pass if they were read as headers. The
        // row still expects 61012, which shows that text in the URL cannot stand in for a header.
        const std::string url = std::string("https://localhost:56722/") +
                                (std::string(item.name) == "query names nothing"
                                     ? "?origin=https://x.example&host=localhost:1"
                                     : "");
        // Not const, because the header checks below use operator[], which inserts an empty entry
        // for a missing name. An absent header then fails the comparison instead of throwing.
        HttpReply reply = item.withEcho ? harness_.post(parameterBody(echo), item.arguments, url)
                                        : harness_.request(item.arguments, url);
        EXPECT_EQ(reply.status, item.status);
        // Without a reply there are no headers or values to compare. Curl's non-zero exit confirms
        // that the connection was dropped.
        if (item.status == 0) {
            EXPECT_NE(reply.clientExit, 0);
            continue;
        }
        if (item.result != nullptr) {
            EXPECT_EQ(reply.values.count("result") ? reply.values.at("result") : "<none>",
                      item.result);
        }
        // Expected on refusals and preflights too: the allowed origin differs from caller to
        // caller, and without Vary a cache could hand one origin's reply to another.
        EXPECT_EQ(reply.headers.count("vary") ? reply.headers.at("vary") : "", "Origin");
        const auto origin = reply.headers.find("access-control-allow-origin");
        EXPECT_EQ(origin == reply.headers.end() ? "" : origin->second, item.allowOrigin);
        if (item.status == 204) {
            EXPECT_EQ(reply.headers["access-control-allow-methods"], "POST");
            EXPECT_EQ(reply.headers["access-control-allow-private-network"], "true");
            EXPECT_EQ(reply.headers["access-control-max-age"], "30");
            EXPECT_EQ(reply.headers.count("x-xss-protection"), 0u);
        } else {
            EXPECT_EQ(reply.headers["x-xss-protection"], "1; mode=block");
        }
        EXPECT_EQ(reply.headers.count("keep-alive"),
                  std::string(item.name) == "keep-alive" ? 1u : 0u);
    }
    // Read once after all rows, so these checks show that some row left each line, not which one.
    const std::string log = harness_.log();
    EXPECT_NE(log.find("[Error] Request method error: GET"), std::string::npos);
    EXPECT_NE(log.find("[Error] Request method error: OPTIONS"), std::string::npos);
    EXPECT_TRUE(
        appearInOrder(log, {"UrlList[0]: https:", "UrlList[1]: ", "UrlList[2]: app.example:444",
                            "New Origin: https://app.example:444"}));
}

TEST_F(GateTest, BadBodiesCloseTheConnectionWithoutReply) {
    // One character over the limit: 1 << 20 is 1048576, and the value holds 1048577 characters,
    // not counting the field name.
    const std::string tooLong = "Parameter=" + std::string((std::size_t{1} << 20) + 1, 'A');
    // In the rows below, substr(10) cuts off the ten characters of "Parameter=", so an otherwise
    // good value can be sent under another name or behind a stray equals sign.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"no Parameter field", "Other=" + parameterBody(echo).substr(10)},
        {"not Base64", "Parameter=!!!!"},
        {"not JSON", parameterBody("{\"SessionId\":")},
        {"raw equals sign", "Parameter=eyJ=" + parameterBody(echo).substr(10)},
        {"over the size limit", tooLong},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const HttpReply reply = harness_.post(item.body, {"-H", "Origin: https://app.example"});
        EXPECT_EQ(reply.status, 0);
        EXPECT_NE(reply.clientExit, 0);
    }
    // All five bodies look alike to the client, so only this log line proves that the last one was
    // stopped by its length.
    EXPECT_NE(harness_.log().find("Parameter too long, limit: 1048576"), std::string::npos);
    // The service still answers afterwards.
    EXPECT_EQ(harness_.post(parameterBody(echo), {"-H", "Origin: https://app.example"}).status,
              200);
}

TEST_F(GateTest, EchoAndDemoAdapterRoundTrip) {
    const HttpReply created =
        harness_.post(parameterBody(echo), {"-H", "Origin: https://app.example"});
    // Fatal, because the lines below read values with at(), which throws when the reply has none.
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.values.at("result"), "0");
    EXPECT_EQ(created.values.at("ServerVersion"), service::serviceVersion);
    const std::string session = created.values.at("SessionID");
    ASSERT_EQ(session.size(), 12u);

    // Sends only the session and a function name; the adapter comes from the session made above.
    // Both calls use the same Origin, as sessions are keyed by it, and the result must be that
    // origin.
    const HttpReply origin = harness_.post(
        parameterBody(R"({"SessionId":")" + session + R"(","FunctionName":"DemoOrigin"})"),
        {"-H", "Origin: https://app.example"});
    EXPECT_EQ(origin.values.at("result"), "https://app.example");
}

// Long Origins: one that fits the engine's per-connection memory is no origin (a host name has
// at most 253 characters) and is refused without being echoed; beyond that the engine closes the
// connection or answers 431 (which of the two the client sees depends on whether it was still
// sending), and the service goes on serving.
TEST_F(GateTest, LongOriginsGetAnAnswerOrTheEnginesRefusal) {
    // Has a name because the range-for runs over a braced list, whose elements must share a type
    // the compiler can deduce.
    struct LengthAndAnswer {
        // Counts only the run of letters. The scheme and the ending add 8 characters each, so
        // 16000 makes an Origin of 16016.
        std::size_t length;
        bool answered;
    };
    for (const LengthAndAnswer& item :
         {LengthAndAnswer{16 * 1000, true}, LengthAndAnswer{24 * 1024, true},
          LengthAndAnswer{64 * 1024, false}}) {
        SCOPED_TRACE(item.length);
        const std::string origin = "https://" + std::string(item.length, 'a') + ".example";
        const HttpReply reply = harness_.post(parameterBody(echo), {"-H", "Origin: " + origin});
        if (item.answered) {
            ASSERT_EQ(reply.status, 200) << "curl exit " << reply.clientExit;
            EXPECT_EQ(reply.values.at("result"), "61012");
            EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
        } else {
            EXPECT_TRUE(reply.status == 0 || reply.status == 431)
                << "status " << reply.status << ", curl exit " << reply.clientExit;
            EXPECT_EQ(reply.values.count("result"), 0u);
        }
        // Repeated after each length, so a service that stopped answering is tied to the length
        // that caused it.
        const HttpReply next =
            harness_.post(parameterBody(echo), {"-H", "Origin: https://app.example"});
        EXPECT_EQ(next.status, 200);
    }
}

TEST_F(GateTest, OnlyTls12AndTls13CompleteTheHandshake) {
    // The argument is a GnuTLS priority string: -VERS-ALL drops every protocol version and the
    // last part adds one back, so each call offers a single version. Zero means the handshake
    // completed.
    EXPECT_NE(harness_.handshake("NORMAL:-VERS-ALL:+VERS-TLS1.1"), 0);
    EXPECT_NE(harness_.handshake("NORMAL:-VERS-ALL:+VERS-TLS1.0"), 0);
    EXPECT_EQ(harness_.handshake("NORMAL:-VERS-ALL:+VERS-TLS1.2"), 0);
    EXPECT_EQ(harness_.handshake("NORMAL:-VERS-ALL:+VERS-TLS1.3"), 0);
    // A client that offers only SHA-1 signatures finds no common algorithm.
    for (const char* version : {"+VERS-TLS1.2", "+VERS-TLS1.3"})
        EXPECT_NE(harness_.handshake(std::string("NORMAL:-SIGN-ALL:+SIGN-ECDSA-SHA1:+SIGN-RSA-SHA1:"
                                                 "-VERS-ALL:") +
                                     version),
                  0)
            << version;

    // For curl, --tlsv1.2 sets only the lowest version; --tls-max is needed to keep it from
    // settling on 1.3.
    const HttpReply tls12 = harness_.post(
        parameterBody(echo), {"--tlsv1.2", "--tls-max", "1.2", "-H", "Origin: https://a.example"});
    EXPECT_EQ(tls12.status, 200);
    EXPECT_TRUE(harness_.waitForLog("TLS version: TLS 1.2"));
    // Host is set by hand because curl would otherwise send "[::1]:56922" from the URL, and the
    // gate refuses such a Host, as the "host ipv6" row shows. This way the IPv6 listener is tested
    // and not the Host check.
    const HttpReply ipv6 = harness_.post(
        parameterBody(echo),
        {"--tlsv1.3", "-H", "Host: localhost:56922", "-H", "Origin: https://a.example"},
        "https://[::1]:56922/");
    EXPECT_EQ(ipv6.status, 200);
    EXPECT_EQ(ipv6.values.at("result"), "0");
    EXPECT_TRUE(harness_.waitForLog("TLS version: TLS 1.3"));
}

} // namespace
} // namespace quillar::testing
