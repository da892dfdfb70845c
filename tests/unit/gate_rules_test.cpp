// The gate's rules: TLS versions, Host, origin derivation, preflight and reply headers.
#include <gtest/gtest.h>

#include <string>

#include "gate_rules.h"
#include "log_capture.h"

namespace quillar::service {
namespace {

// Runs tables of inputs through the gate's decision functions and compares return values, and in
// some tests log lines, with fixed expectations. The functions cover the steps of a request: the
// TLS protocol, the Host prefix, the origin taken from Origin or Referer, the preflight test, the
// reply headers and the decoded body. The calls take plain values, so no server or socket is
// needed. The tests share no fixture and can run in any order. A null pointer in a row stands for
// an absent header, or for an expected answer of nothing.
TEST(GateRules, TlsProtocolTable) {
    const struct {
        int protocol;
        const char* name;
        TlsOutcome outcome;
    } cases[] = {
        {2, "TLS 1.0", TlsOutcome::refused},     {3, "TLS 1.1", TlsOutcome::refused},
        {4, "TLS 1.2", TlsOutcome::accepted},    {5, "TLS 1.3", TlsOutcome::accepted},
        {200, "DTLS 0.9", TlsOutcome::accepted}, {201, "DTLS 1.0", TlsOutcome::accepted},
        {202, "DTLS 1.2", TlsOutcome::accepted}, {1, nullptr, TlsOutcome::refused},
        {6, nullptr, TlsOutcome::refused},       {-1, nullptr, TlsOutcome::refused},
    };
    // Must exist before the loop, because the log lines checked below are written by the calls
    // inside it.
    testing::LogCapture capture;
    for (const auto& item : cases) {
        EXPECT_EQ(checkTlsProtocol(item.protocol), item.outcome) << item.protocol;
        // EXPECT_STREQ treats two null pointers as equal and a null against a text as different,
        // so an unnumbered protocol such as 6 has to give null and not an empty name.
        EXPECT_STREQ(tlsProtocolName(item.protocol), item.name) << item.protocol;
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("[Warning] Insecure connection: TLS 1.1"), std::string::npos);
    EXPECT_NE(log.find("[Normal] TLS version: DTLS 1.2"), std::string::npos);
    // Matched letter for letter, so the spelling in the log and here must change together. It
    // comes from the rows without a name: 1, 6 and -1.
    EXPECT_NE(log.find("[Warning] Insecure connection: Unknow connection protocol"),
              std::string::npos);
}

// The prefix is compared with case and includes the colon: "localhost" alone and
// "localhost.example.com:1" fail, while "localhost:anything" passes because what follows the colon
// is not checked as a port.
TEST(GateRules, HostPrefixOnTheFirst63Characters) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"localhost:56722", true},
        {"127.0.0.1:56922", true},
        {"localhost:anything", true},
        {"localhost", false},
        {"LOCALHOST:56722", false},
        {"[::1]:56722", false},
        {"example.com", false},
        {nullptr, false},
        {"", false},
        {"localhost.example.com:1", false},
    };
    for (const auto& item : cases)
        EXPECT_EQ(isLocalHost(item.host), item.local) << (item.host ? item.host : "<absent>");
    // Only 63 characters are kept: a prefix past them can never match.
    EXPECT_FALSE(isLocalHost((std::string(63, 'x') + "localhost:1").c_str()));
    // The text has 110 characters, so the cut at 63 drops only trailing digits and the prefix at
    // the front still matches.
    EXPECT_TRUE(isLocalHost(("localhost:" + std::string(100, '9')).c_str()));
}

TEST(GateRules, OriginFromOriginOrReferer) {
    const struct {
        const char* origin;
        const char* referer;
        const char* expected; // null: no origin (61012)
    } cases[] = {
        {"https://app.example", "https://other.example/x", "https://app.example"},
        {"null", "https://app.example/a/b.html", "https://app.example"},
        {nullptr, "https://app.example:444", "https://app.example:444"},
        {"", "https://pages.example/shop/page", "https://pages.example"},
        {"file://", nullptr, "file://"},
        {nullptr, "app.example", nullptr},
        {nullptr, "https:/x", nullptr},
        {nullptr, "null", nullptr},
        {nullptr, "", nullptr},
        {"null", nullptr, nullptr},
        {nullptr, "//", "//"},
    };
    for (const auto& item : cases) {
        const auto origin = deriveOrigin(item.origin, item.referer);
        if (item.expected == nullptr)
            EXPECT_FALSE(origin.has_value()) << (item.referer ? item.referer : "<absent>");
        else
            EXPECT_EQ(origin.value_or("<none>"), item.expected);
    }
}

// The arguments are the method, the requested method and the private-network header. Each refused
// call differs from the accepted one in a single argument, so a failure points at the comparison
// that changed.
TEST(GateRules, PreflightNeedsBothHeadersExactly) {
    EXPECT_TRUE(isPrivateNetworkPreflight("OPTIONS", "POST", "true"));
    EXPECT_FALSE(isPrivateNetworkPreflight("OPTIONS", "POST", nullptr));
    EXPECT_FALSE(isPrivateNetworkPreflight("OPTIONS", "POST", "True"));
    EXPECT_FALSE(isPrivateNetworkPreflight("OPTIONS", "post", "true"));
    EXPECT_FALSE(isPrivateNetworkPreflight("OPTIONS", nullptr, "true"));
    EXPECT_FALSE(isPrivateNetworkPreflight("options", "POST", "true"));
    EXPECT_FALSE(isPrivateNetworkPreflight("GET", "POST", "true"));
}

TEST(GateRules, ReplyHeaders) {
    // Joins the headers in the order they are returned, so the comparisons below also catch a
    // reordered, repeated or extra header.
    auto names = [](const std::vector<ReplyHeader>& headers) {
        std::string text;
        for (const auto& header : headers)
            text += header.name + "=" + header.value + ";";
        return text;
    };
    EXPECT_EQ(names(replyHeaders(false, "https://a.example", "keep-alive")),
              "Access-Control-Allow-Origin=https://a.example;Vary=Origin;"
              "Keep-Alive=timeout=15, max=100;X-XSS-Protection=1; mode=block;");
    EXPECT_EQ(names(replyHeaders(false, "file://", "Keep-Alive")),
              "Vary=Origin;Keep-Alive=timeout=15, max=100;X-XSS-Protection=1; mode=block;");
    // Connection is compared as a whole value, not searched for a token, so "keep-alive, Upgrade"
    // adds no Keep-Alive header.
    EXPECT_EQ(names(replyHeaders(false, nullptr, "keep-alive, Upgrade")),
              "Vary=Origin;X-XSS-Protection=1; mode=block;");
    // A capital in the scheme is enough to keep the origin from being reflected.
    EXPECT_EQ(names(replyHeaders(false, "Https://a.example", "close")),
              "Vary=Origin;X-XSS-Protection=1; mode=block;");
    // The preflight reply swaps X-XSS-Protection for the three preflight headers. The port is part
    // of the origin and has to come back unchanged.
    EXPECT_EQ(names(replyHeaders(true, "http://a.example:8080", nullptr)),
              "Access-Control-Allow-Origin=http://a.example:8080;Vary=Origin;"
              "Access-Control-Allow-Methods=POST;Access-Control-Allow-Private-Network=true;"
              "Access-Control-Max-Age=30;");
    // Nothing but a well-formed origin is ever reflected.
    for (const char* forged :
         {"https://a.example/", "https://a.example/path", "https://a b.example",
          "https://a.example\r\nSet-Cookie: x=1", "http://"})
        EXPECT_EQ(names(replyHeaders(false, forged, nullptr)),
                  "Vary=Origin;X-XSS-Protection=1; mode=block;")
            << forged;
}

TEST(GateRules, WellFormedOrigins) {
    const struct {
        // A std::string and not a character pointer, because the last two rows are built at run
        // time.
        std::string origin;
        bool wellFormed;
    } cases[] = {
        {"https://app.example", true},
        {"http://127.0.0.1:8080", true},
        {"https://[::1]:56722", true},
        {"chrome-extension://abcdefghijklmnop", true},
        {"https://a-b.example:65535", true},
        {"https://app.example/", false},
        {"https://app.example/path", false},
        {"https://app.example?x=1", false},
        {"https://user@app.example", false},
        {"https://app example", false},
        {"https://app.example:", false},
        {"https://app.example:65536", false},
        {"https://app.example:+80", false},
        {"https://-app.example", false},
        {"https://app..example", false},
        {"https://k\xc3\xb6ln.example", false},
        {"https://[::1", false},
        {"null", false},
        {"", false},
        {"://app.example", false},
        {"1http://app.example", false},
        {"file://", false},
        {"https://" + std::string(64, 'a') + ".example", false},
        {"https://" + std::string(8 * 1024, 'a'), false},
    };
    // The rows sit on the edges of the rule: port 65535 passes and 65536 fails, a hyphen may stand
    // inside a label but not begin it, and a label of 64 characters is one past the DNS limit of
    // 63. A trailing slash already counts as a path.
    for (const auto& c : cases)
        EXPECT_EQ(isWellFormedOrigin(c.origin), c.wellFormed) << c.origin;
}

TEST(GateRules, RefererQueriesNeverReachTheLog) {
    const testing::LogCapture log;
    EXPECT_EQ(deriveOrigin(nullptr, "https://app.example/pay?token=s3cr3t&x=1").value_or(""),
              "https://app.example");
    const std::string text = log.text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // The query is replaced by its length: "token=s3cr3t" is 12 bytes and "&x=1" adds 4, giving
    // 16.
    EXPECT_NE(text.find("Referer: https://app.example/pay?*** (16 bytes)\n"), std::string::npos)
        << text;
    // Splitting the URL at each slash gives "https:", an empty part, "app.example" and then the
    // page, hence index 3. The pieces are logged separately, so they need the same masking as the
    // whole URL.
    EXPECT_NE(text.find("UrlList[3]: pay?*** (16 bytes)\n"), std::string::npos) << text;
    EXPECT_EQ(urlForLog("https://a.example/"), "https://a.example/");
}

TEST(GateRules, RequestBodyDecoding) {
    // {"a":"b"} in Base64 is eyJhIjoiYiJ9; the form's %3D and %2B forms are undone first.
    EXPECT_NE(decodeRequest("eyJhIjoiYiJ9"), nullptr);
    // Nine bytes of JSON fill 12 Base64 characters exactly, so this padding is surplus and still
    // accepted.
    EXPECT_NE(decodeRequest("eyJhIjoiYiJ9%3D%3D"), nullptr);
    EXPECT_EQ(decodeRequest(""), nullptr);
    EXPECT_EQ(decodeRequest("!!!!"), nullptr);
    // The first 8 of the 12 characters: complete as Base64, but the JSON inside stops partway, so
    // the parse has to refuse it.
    EXPECT_EQ(decodeRequest("eyJhIjoi"), nullptr);
}

} // namespace
} // namespace quillar::service
