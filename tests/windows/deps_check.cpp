// Checks the Windows builds of the service's libraries: a self-signed certificate made with
// GnuTLS is served by a libmicrohttpd daemon over TLS on the loopback, and a GnuTLS client that
// trusts only that certificate fetches a page from it; the header-only libraries give known
// answers. Prints the versions it was built and run with.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmp.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <libtasn1.h>
#include <microhttpd.h>
#include <nettle/version.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>
#include <jsmn.h>
#include <nlohmann/json.hpp>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

// Tests GnuTLS, libmicrohttpd and some header-only libraries on Windows by using them together. A
// fresh self-signed certificate goes to a daemon on the loopback, and a client fetches a page
// while trusting one given certificate: the daemon's own in the first test, a different one in the
// second. Failures travel as text in the fetched result, so the tests can compare the reason. main
// starts Winsock and GnuTLS before any test, prints the library versions and shuts both down
// afterwards.
constexpr const char* kPage = "KORVENTAQuillar on Windows";

struct Certificate {
    std::string keyPem;
    std::string certPem;
};

// Takes the handle as void* so that one function serves both keys and certificates; the small
// lambdas passed in cast it back to its type. GnuTLS allocates the output, so it is copied and
// then freed here. A failed export gives an empty text.
std::string exportPem(int (*exporter)(void*, gnutls_x509_crt_fmt_t, gnutls_datum_t*), void* object) {
    gnutls_datum_t out{};
    if (exporter(object, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

// An ECDSA P-256 key and a certificate for "localhost" signed by that key, valid for an hour.
Certificate makeSelfSigned() {
    // Both handles start as null so that the clean-up can tell which were created when the chain
    // below stops early.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    Certificate made;
    // The validity starts 60 seconds before this moment, so the certificate is already valid when
    // the handshake follows at once.
    const time_t now = std::time(nullptr);
    const unsigned char serial[] = {0x01, 0x5a};
    const char* dnError = nullptr;
    // The first failing step ends the chain and leaves both texts empty. Signing comes last
    // because the signature covers the fields set before it; the certificate is passed as its own
    // issuer, which makes it self-signed. The 9 is the length of "localhost".
    if (gnutls_x509_privkey_init(&key) == 0 &&
        gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
        gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_set_version(crt, 3) == 0 &&
        gnutls_x509_crt_set_serial(crt, serial, sizeof serial) == 0 &&
        gnutls_x509_crt_set_activation_time(crt, now - 60) == 0 &&
        gnutls_x509_crt_set_expiration_time(crt, now + 3600) == 0 &&
        gnutls_x509_crt_set_dn(crt, "CN=localhost", &dnError) == 0 &&
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_SET) == 0 &&
        gnutls_x509_crt_set_key(crt, key) == 0 &&
        gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE) == 0 &&
        gnutls_x509_crt_set_basic_constraints(crt, 0, -1) == 0 &&
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0) {
        made.keyPem = exportPem(
            [](void* k, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                return gnutls_x509_privkey_export2(static_cast<gnutls_x509_privkey_t>(k), f, o);
            },
            key);
        made.certPem = exportPem(
            [](void* c, gnutls_x509_crt_fmt_t f, gnutls_datum_t* o) {
                return gnutls_x509_crt_export2(static_cast<gnutls_x509_crt_t>(c), f, o);
            },
            crt);
    }
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
    return made;
}

MHD_Result answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
    const std::string body = fmt::format("{} {} {}", kPage, method, url);
    // The body is a local string and the response may be sent after this function has returned, so
    // the library must make its own copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // This gives up only the reference held here; the queued response keeps its own, so the order
    // of queueing and then destroying matters.
    MHD_destroy_response(response);
    return queued;
}

// The daemon's error messages, written by its thread and read once it has stopped.
void collectError(void* log, const char* format, va_list args) {
    // Longer messages are cut to 511 characters and still end properly.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    static_cast<std::string*>(log)->append(line);
}

using Daemon = std::unique_ptr<MHD_Daemon, decltype(&MHD_stop_daemon)>;

// The daemon keeps the address of errors for its logger, so that string must outlive the returned
// handle. The handle is null if the start fails, and it stops the daemon when it is destroyed.
Daemon startDaemon(const Certificate& certificate, std::string& errors) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    // Port 0 lets the system choose a free one, which the tests ask the daemon for afterwards.
    loopback.sin_port = 0;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Options are read in order up to MHD_OPTION_END; with the logger first, complaints about the
    // later ones reach it too.
    return Daemon(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_TLS | MHD_USE_ERROR_LOG,
                                   0, nullptr, nullptr, &answer, nullptr,
                                   MHD_OPTION_EXTERNAL_LOGGER, &collectError, &errors,
                                   MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&loopback),
                                   MHD_OPTION_HTTPS_MEM_KEY, certificate.keyPem.c_str(),
                                   MHD_OPTION_HTTPS_MEM_CERT, certificate.certPem.c_str(),
                                   MHD_OPTION_END),
                  &MHD_stop_daemon);
}

struct Fetched {
    std::string error;
    std::string session;
    std::string reply;
};

// GET / over TLS from 127.0.0.1:port, accepting only a server that shows `trustedPem` for
// "localhost".
Fetched fetch(uint16_t port, const std::string& trustedPem) {
    Fetched fetched;
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock == INVALID_SOCKET ||
        connect(sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        // The error is read before closesocket, which could replace it.
        fetched.error = fmt::format("connect: winsock error {}", WSAGetLastError());
        if (sock != INVALID_SOCKET) closesocket(sock);
        return fetched;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    const gnutls_datum_t trusted{
        reinterpret_cast<unsigned char*>(const_cast<char*>(trustedPem.data())),
        static_cast<unsigned>(trustedPem.size())};
    int result = gnutls_certificate_set_x509_trust_mem(credentials, &trusted, GNUTLS_X509_FMT_PEM);
    // Loading the trust returns the number of certificates read, so 1 is success here, while the
    // setup calls after it return 0. Each step runs only if the one before it succeeded.
    if (result == 1) result = gnutls_init(&session, GNUTLS_CLIENT);
    if (result == 0) result = gnutls_set_default_priority(session);
    if (result == 0) result = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    if (result == 0) result = gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    if (result == 0) {
        // Makes the handshake itself check the chain and the host name, so it has to be set before
        // the handshake starts. An unaccepted certificate then ends in an error before any request
        // is sent.
        gnutls_session_set_verify_cert(session, "localhost", 0);
        gnutls_transport_set_int(session, static_cast<int>(sock));
        gnutls_handshake_set_timeout(session, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
        // Codes that are not fatal, such as an interrupted call, ask for another try; a fatal one
        // stays in result and skips the request.
        do {
            result = gnutls_handshake(session);
        } while (result < 0 && gnutls_error_is_fatal(result) == 0);
    }
    if (result == 0) {
        char* description = gnutls_session_get_desc(session);
        fetched.session = description;
        gnutls_free(description);
        // "Connection: close" makes the server end the stream after its reply, which is how the
        // loop below learns that the reply is complete.
        const std::string request =
            "GET /check HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        result = static_cast<int>(gnutls_record_send(session, request.data(), request.size()));
    }
    char buffer[4096];
    // After a successful send, result is the number of bytes sent, so the loop is entered; an
    // earlier error is negative and skips it. Longer replies arrive in pieces and are joined.
    while (result >= 0) {
        const ssize_t got = gnutls_record_recv(session, buffer, sizeof buffer);
        if (got == 0) break;
        if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
        if (got < 0) {
            result = static_cast<int>(got);
            break;
        }
        fetched.reply.append(buffer, static_cast<size_t>(got));
    }
    if (result < 0) fetched.error = fmt::format("TLS: {}", gnutls_strerror(result));
    if (session != nullptr) {
        // Announces the end of sending without waiting for the server's answer.
        gnutls_bye(session, GNUTLS_SHUT_WR);
        gnutls_deinit(session);
    }
    // The session refers to the credentials and is therefore released before them. The socket goes
    // last, since the farewell above is still sent through it.
    gnutls_certificate_free_credentials(credentials);
    closesocket(sock);
    return fetched;
}

class TlsOnLoopback : public testing::Test {
protected:
    // Runs once for the whole suite, so both tests share one key and certificate. A failed
    // creation shows up as a missing "BEGIN CERTIFICATE" in the first test.
    static void SetUpTestSuite() { certificate_ = makeSelfSigned(); }
    static Certificate certificate_;
};
Certificate TlsOnLoopback::certificate_;

TEST_F(TlsOnLoopback, DaemonServesAPageToAClientTrustingItsCertificate) {
    ASSERT_NE(certificate_.certPem.find("BEGIN CERTIFICATE"), std::string::npos);
    std::string daemonErrors;
    Daemon daemon = startDaemon(certificate_, daemonErrors);
    ASSERT_NE(daemon, nullptr);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->port, 0);

    const Fetched fetched = fetch(info->port, certificate_.certPem);
    ASSERT_EQ(fetched.error, "");
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // status line and nothing later.
    EXPECT_EQ(fetched.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched.reply;
    EXPECT_NE(fetched.reply.find(fmt::format("\r\n\r\n{} GET /check", kPage)), std::string::npos)
        << fetched.reply;
    std::printf("served on 127.0.0.1:%u, session %s\n", info->port, fetched.session.c_str());
    // Stopping the daemon ends the thread that appends to daemonErrors, so the comparison does not
    // race with it.
    daemon.reset();
    EXPECT_EQ(daemonErrors, "");
}

TEST_F(TlsOnLoopback, ClientRefusesACertificateItDoesNotTrust) {
    // The daemon's account of the refused handshake is not looked at: when it writes one
    // depends on how soon it reads the client's alert.
    std::string daemonErrors;
    // Declared after daemonErrors and thus destroyed before it, so the logger does not outlive its
    // string.
    Daemon daemon = startDaemon(certificate_, daemonErrors);
    ASSERT_NE(daemon, nullptr);
    // It carries the same host name but another key, so the refusal is about trust and not about
    // the name.
    const Certificate stranger = makeSelfSigned();
    const Fetched fetched =
        fetch(MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT)->port, stranger.certPem);
    EXPECT_EQ(fetched.error,
              fmt::format("TLS: {}", gnutls_strerror(GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)));
    EXPECT_EQ(fetched.reply, "");
}

TEST(HeaderOnlyLibraries, GiveKnownAnswers) {
    // The DNS name space's version-5 identifier of "python.org" (a published example value).
    const boost::uuids::name_generator_sha1 byDnsName(boost::uuids::ns::dns());
    EXPECT_EQ(boost::uuids::to_string(byDnsName("python.org")),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");

    // The keys come out sorted, whatever their order in the input, and the escape comes out as the
    // character itself.
    const auto parsed = nlohmann::json::parse(R"({"port": 0, "names": ["a", "\u00e9"]})");
    EXPECT_EQ(parsed.dump(), R"({"names":["a","é"],"port":0})");

    const std::string text = R"({"a": [1, 2], "b": "c"})";
    jsmn_parser parser;
    jsmntok_t tokens[8];
    jsmn_init(&parser);
    // The seven tokens are the object, "a", the array, 1, 2, "b" and "c"; the array has room for
    // eight.
    EXPECT_EQ(jsmn_parse(&parser, text.c_str(), text.size(), tokens, 8), 7);
    // The width 6 in the second format counts the "0x", so 255 is padded to four digits.
    EXPECT_EQ(fmt::format("{:>6.2f}|{:#06x}", 3.14159, 255), "  3.14|0x00ff");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0 || gnutls_global_init() != 0) {
        std::fprintf(stderr, "Winsock or GnuTLS did not start\n");
        return 1;
    }
    std::printf("GnuTLS %s, libmicrohttpd %s, Nettle %d.%d, GMP %s, libtasn1 %s\n",
                gnutls_check_version(nullptr), MHD_get_version(), nettle_version_major(),
                nettle_version_minor(), gmp_version, asn1_check_version(nullptr));
    // fmt packs its version into one number: 100201 would print as 10.2.1.
    std::printf("fmt %d.%d.%d, nlohmann_json %d.%d.%d, Boost %s, GCC %s, MinGW-w64 %s\n",
                FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100,
                NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                NLOHMANN_JSON_VERSION_PATCH, BOOST_LIB_VERSION, __VERSION__,
                __MINGW64_VERSION_STR);
    // Flushed now so that the versions are not lost if a test crashes.
    std::fflush(stdout);
    // The outcome is kept so that both libraries are shut down before it becomes the exit code.
    const int failed = RUN_ALL_TESTS();
    gnutls_global_deinit();
    WSACleanup();
    return failed;
}
