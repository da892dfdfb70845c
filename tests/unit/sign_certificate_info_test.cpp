// The facts and the JSON a page gets about a token's certificate, made here with chosen names,
// serial numbers, dates, keys and key usage; the JSON string and Base64 forms the answers use.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nlohmann/json.hpp>

#include "certificate_info.h"
#include "toolbox/encoding.h"

namespace quillar::sign {
namespace {

using Bytes = std::vector<unsigned char>;

// Lets a unique_ptr own a GnuTLS handle, which is a pointer to an opaque struct, so that a throw
// from check halfway through a setup still releases it. The certificate and public key wrappers
// work the same way.
struct KeyFree {
    void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
using Key = std::unique_ptr<gnutls_privkey_st, KeyFree>;
struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
struct PubkeyFree {
    void operator()(gnutls_pubkey_t key) const { gnutls_pubkey_deinit(key); }
};
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyFree>;

// GnuTLS reports errors as negative numbers, so zero and positive results pass. Throwing ends the
// running test with the name of the failed step, instead of going on with a half-made certificate.
void check(int result, const char* step) {
    if (result < 0)
        throw std::runtime_error(std::string(step) + ": " + gnutls_strerror(result));
}

// For RSA the bits are the modulus size, such as 2048; for ECDSA they are a curve packed by
// GNUTLS_CURVE_TO_BITS. The handle gets its owner before generation, the step most likely to
// throw.
Key makeKey(gnutls_pk_algorithm_t algorithm, unsigned bits) {
    gnutls_privkey_t raw = nullptr;
    check(gnutls_privkey_init(&raw), "key init");
    Key key(raw);
    check(gnutls_privkey_generate(key.get(), algorithm, bits, 0), "key generation");
    return key;
}

// Gives an unsigned certificate that holds just the version and the public half of the key. The
// caller adds serial, names, dates and extensions and signs last, as the signature covers what is
// set by then.
Crt newCrt(gnutls_privkey_t key) {
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "certificate init");
    Crt crt(raw);
    gnutls_pubkey_t publicRaw = nullptr;
    check(gnutls_pubkey_init(&publicRaw), "public key init");
    const Pubkey publicKey(publicRaw);
    check(gnutls_pubkey_import_privkey(publicKey.get(), key, 0, 0), "public key");
    check(gnutls_x509_crt_set_pubkey(crt.get(), publicKey.get()), "set public key");
    // Extensions such as key usage and basic constraints exist from X.509 version 3 on.
    check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
    return crt;
}

// GnuTLS allocates the buffer, so the bytes are copied into a vector and the buffer goes back
// through gnutls_free. Callers export after signing.
Bytes exportDer(gnutls_x509_crt_t crt) {
    gnutls_datum_t der{nullptr, 0};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
    Bytes bytes(der.data, der.data + der.size);
    gnutls_free(der.data);
    return bytes;
}

// The issuer of every certificate below.
struct TestCa {
    // The CA signs itself: its own certificate is passed both as the one to sign and as the
    // issuer. Dates are fixed seconds since 1970, so nothing here depends on the clock.
    TestCa() : key(makeKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1))) {
        crt = newCrt(key.get());
        const unsigned char serial[] = {0x01};
        check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "serial");
        // The string has the most specific part first, the reverse of the order in the DER, and
        // the expected issuer texts below read the same way.
        check(gnutls_x509_crt_set_dn(crt.get(), "CN=Quillar Test CA,O=KORVENTA", nullptr), "dn");
        check(gnutls_x509_crt_set_activation_time(crt.get(), 1700000000), "activation");
        check(gnutls_x509_crt_set_expiration_time(crt.get(), 2600000000), "expiration");
        // The 1 marks a CA; a negative path length means that no limit is written.
        check(gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1), "constraints");
        check(gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
              "signature");
    }
    Key key;
    Crt crt;
};

// What a test chooses about one certificate. The tests fill it by position in braces, so a change
// in the order of the fields has to be made in each of those lists too.
struct Wanted {
    gnutls_pk_algorithm_t algorithm;
    unsigned bits;
    // Attribute values in DER order, each set as GnuTLS encodes a text.
    std::vector<std::pair<const char*, std::string>> subject;
    // Big-endian bytes of a DER INTEGER, written as given. A first byte of 0x80 or more needs a
    // 0x00 before it, or the number would be negative.
    Bytes serial;
    std::time_t notBefore, notAfter;
    // nullopt leaves the extension out altogether, which is not the same as an extension with no
    // bits set.
    std::optional<unsigned> keyUsage;
};

// Makes a fresh key for each certificate and drops it on return: the tests read the certificate
// and never sign with its key. The issuer's name comes from the CA certificate and the signature
// from the CA key.
Bytes makeCertificate(const TestCa& ca, const Wanted& wanted) {
    const Key key = makeKey(wanted.algorithm, wanted.bits);
    const Crt crt = newCrt(key.get());
    // Attributes are appended in the order given, so the list {C, O, CN} is later read back as
    // "CN=...,O=...,C=...". The 0 says that the value is plain text and not ready-made DER.
    for (const auto& [oid, value] : wanted.subject)
        check(gnutls_x509_crt_set_dn_by_oid(crt.get(), oid, 0, value.data(),
                                            static_cast<unsigned>(value.size())),
              "subject");
    check(gnutls_x509_crt_set_serial(crt.get(), wanted.serial.data(), wanted.serial.size()),
          "serial");
    check(gnutls_x509_crt_set_activation_time(crt.get(), wanted.notBefore), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt.get(), wanted.notAfter), "expiration");
    if (wanted.keyUsage)
        check(gnutls_x509_crt_set_key_usage(crt.get(), *wanted.keyUsage), "key usage");
    check(gnutls_x509_crt_privkey_sign(crt.get(), ca.crt.get(), ca.key.get(), GNUTLS_DIG_SHA256, 0),
          "signature");
    return exportDer(crt.get());
}

// Built on first use and shared by the tests from then on. As this happens inside a test, a GnuTLS
// failure in the constructor is reported as that test's failure rather than ending the program
// before main.
const TestCa& testCa() {
    static const TestCa ca;
    return ca;
}

constexpr const char* cn = GNUTLS_OID_X520_COMMON_NAME;
constexpr const char* o = GNUTLS_OID_X520_ORGANIZATION_NAME;
constexpr const char* c = GNUTLS_OID_X520_COUNTRY_NAME;
// These hold a curve identifier packed into the bits argument, not the number 256, 384 or 521, so
// they must not be compared with a key size.
constexpr unsigned p256 = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
constexpr unsigned p384 = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1);
constexpr unsigned p521 = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP521R1);

// Makes a real certificate from each row and compares the facts read back one by one. Between them
// the rows set all nine key usage bits, both date encodings, three curves and RSA, and serial
// numbers from one to twenty bytes.
TEST(signCertificateInfo, describesEcAndRsaCertificates) {
    struct Case {
        Wanted wanted;
        CertificateFacts expected;
    };
    const Case cases[] = {
        {{GNUTLS_PK_ECDSA,
          p256,
          {{c, "EE"}, {o, "Test"}, {cn, "J\xc3\xbcri \"Q\" \xc3\x95un, Jr."}},
          {0x00, 0x8f, 0x01}, // the zero byte is there only for the high bit
          1797408000,         // 2026-12-16 08:00:00, a UTCTime
          2556143999,         // 2050-12-31 23:59:59, a GeneralizedTime
          GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION},
         {"CN=J\xc3\xbcri \\\"Q\\\" \xc3\x95un\\, Jr.,O=Test,C=EE",
          "CN=Quillar Test CA,O=KORVENTA",
          "8F01",
          "2026-12-16T08:00:00Z",
          "2050-12-31T23:59:59Z",
          "EC",
          256,
          "P-256",
          {"digitalSignature", "nonRepudiation"},
          false,
          false,
          "J\xc3\xbcri \"Q\" \xc3\x95un, Jr.",
          "Test"}},
        {{GNUTLS_PK_ECDSA,
          p384,
          {{cn, "P-384 key"}},
          {0x01},
          946684800,
          978307199,
          GNUTLS_KEY_KEY_AGREEMENT | GNUTLS_KEY_ENCIPHER_ONLY | GNUTLS_KEY_DECIPHER_ONLY},
         {"CN=P-384 key",
          "CN=Quillar Test CA,O=KORVENTA",
          "01",
          "2000-01-01T00:00:00Z",
          "2000-12-31T23:59:59Z",
          "EC",
          384,
          "P-384",
          {"keyAgreement", "encipherOnly", "decipherOnly"},
          false,
          false,
          "P-384 key",
          ""}},
        {{GNUTLS_PK_ECDSA,
          p521,
          {{cn, "P-521 key"}},
          {0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
          1797408000,
          1797408001,
          std::nullopt},
         {"CN=P-521 key",
          "CN=Quillar Test CA,O=KORVENTA",
          "7F000000000000000000000000000000000000"
          "01",
          "2026-12-16T08:00:00Z",
          "2026-12-16T08:00:01Z",
          "EC",
          521,
          "P-521",
          {},
          false,
          false,
          "P-521 key",
          ""}},
        {{GNUTLS_PK_RSA,
          2048,
          {{cn, "RSA key"}},
          {0x00, 0xff},
          1797408000,
          1797494400,
          GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_CERT_SIGN |
              GNUTLS_KEY_CRL_SIGN},
         {"CN=RSA key",
          "CN=Quillar Test CA,O=KORVENTA",
          "FF",
          "2026-12-16T08:00:00Z",
          "2026-12-17T08:00:00Z",
          "RSA",
          2048,
          "",
          {"keyEncipherment", "dataEncipherment", "keyCertSign", "cRLSign"},
          false,
          false,
          "RSA key",
          ""}},
    };
    for (const Case& test : cases) {
        // The expected subject differs from row to row and so names the failing one.
        SCOPED_TRACE(test.expected.subject);
        const Bytes der = makeCertificate(testCa(), test.wanted);
        std::string problem;
        const std::optional<CertificateFacts> facts = describeCertificate(der, problem);
        // Stops before the dereferences below when there are no facts, and shows the reason that
        // describeCertificate gave.
        ASSERT_TRUE(facts) << problem;
        const CertificateFacts& e = test.expected;
        // The subject is an escaped distinguished name: the quotes and the comma of the first row
        // gain a backslash here, while commonName below holds the same text without any.
        EXPECT_EQ(facts->subject, e.subject);
        EXPECT_EQ(facts->issuer, e.issuer);
        // Two hex digits for each byte, without the zero byte that only keeps the number positive:
        // 00 8f 01 gives "8F01", 00 ff gives "FF" and 01 stays "01". The twenty-byte serial is too
        // long for any built-in integer, so it has to be handled as bytes.
        EXPECT_EQ(facts->serialNumber, e.serialNumber);
        EXPECT_EQ(facts->notBefore, e.notBefore);
        EXPECT_EQ(facts->notAfter, e.notAfter);
        EXPECT_EQ(facts->keyType, e.keyType);
        EXPECT_EQ(facts->keySize, e.keySize);
        EXPECT_EQ(facts->curve, e.curve);
        EXPECT_EQ(facts->keyUsage, e.keyUsage);
        // No row here sets extended key usage, so both this and clientAuth are false; the purposes
        // test further down covers certificates that have it.
        EXPECT_EQ(facts->hasExtendedKeyUsage, e.hasExtendedKeyUsage);
        EXPECT_EQ(facts->clientAuth, e.clientAuth);
        EXPECT_EQ(facts->commonName, e.commonName);
        // Empty when the subject has no organization, as in the last three rows.
        EXPECT_EQ(facts->organization, e.organization);
    }
}

// The first three cases are well-formed certificates refused for their key, the others are bytes
// that are not exactly one certificate. Each refusal must also come with a reason.
TEST(signCertificateInfo, refusesWhatIsNotARsaOrNistCurveCertificate) {
    const Bytes ed25519 = makeCertificate(
        testCa(),
        {GNUTLS_PK_EDDSA_ED25519, 256, {{cn, "Ed25519"}}, {1}, 1797408000, 1797494400, {}});
    const Bytes p224 = makeCertificate(testCa(), {GNUTLS_PK_ECDSA,
                                                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP224R1),
                                                  {{cn, "P-224"}},
                                                  {1},
                                                  1797408000,
                                                  1797494400,
                                                  {}});
    // An RSA-PSS key consists of RSA numbers too, but its certificate names another key algorithm,
    // and that is enough for a refusal.
    const Bytes rsaPss = makeCertificate(
        testCa(), {GNUTLS_PK_RSA_PSS, 2048, {{cn, "RSA-PSS"}}, {1}, 1797408000, 1797494400, {}});
    // The damaged copies are made from this certificate, and the last check shows that it passes
    // whole, so their refusal is due to the one byte removed or added.
    const Bytes good = makeCertificate(
        testCa(), {GNUTLS_PK_ECDSA, p256, {{cn, "EC"}}, {1}, 1797408000, 1797494400, {}});
    const Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    const std::pair<const char*, Bytes> cases[] = {
        {"Ed25519 key", ed25519},
        {"P-224 key", p224},
        {"RSA-PSS key", rsaPss},
        {"empty", {}},
        {"not DER", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated", truncated},
        {"trailing byte", trailing},
    };
    for (const auto& [what, der] : cases) {
        // A new string for each case, so that a message left from the case before cannot satisfy
        // the second check.
        std::string problem;
        EXPECT_FALSE(describeCertificate(der, problem)) << what;
        EXPECT_FALSE(problem.empty()) << what;
    }
    std::string problem;
    EXPECT_TRUE(describeCertificate(good, problem)) << problem;
}

TEST(signCertificateInfo, theJsonHasTheFactsInOrderAfterIdAndToken) {
    const Bytes der = makeCertificate(testCa(), {GNUTLS_PK_ECDSA,
                                                 p384,
                                                 {{o, "Test"}, {cn, "Mari \"M\" Maasikas"}},
                                                 {0x0a, 0x1b},
                                                 1797408000,
                                                 1828944000,
                                                 GNUTLS_KEY_DIGITAL_SIGNATURE});
    std::string problem;
    const auto facts = describeCertificate(der, problem);
    ASSERT_TRUE(facts) << problem;
    // The id and the token's label come from the caller, not from the certificate. The label holds
    // a quote, a two-byte letter and a newline, which must come back unchanged after parsing.
    const std::string text = certificateJson(*facts, "id-1", "Token \"\xc3\xa4\"\n", der);
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items())
        keys.push_back(item.key());
    // Comparing the whole list finds a missing, renamed, moved or additional member alike.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "token", "subject", "issuer", "serialNumber",
                                              "notBefore", "notAfter", "keyType", "keySize",
                                              "curve", "keyUsage", "purpose", "certificate"}));
    EXPECT_EQ(json["id"], "id-1");
    EXPECT_EQ(json["token"], "Token \"\xc3\xa4\"\n");
    // The backslashes left after parsing belong to the distinguished name's own escaping; the JSON
    // layer had escaped them once more.
    EXPECT_EQ(json["subject"], "CN=Mari \\\"M\\\" Maasikas,O=Test");
    EXPECT_EQ(json["issuer"], "CN=Quillar Test CA,O=KORVENTA");
    EXPECT_EQ(json["serialNumber"], "0A1B");
    EXPECT_EQ(json["notBefore"], "2026-12-16T08:00:00Z");
    EXPECT_EQ(json["notAfter"], "2027-12-16T08:00:00Z");
    EXPECT_EQ(json["keyType"], "EC");
    EXPECT_TRUE(json["keySize"].is_number_unsigned());
    EXPECT_EQ(json["keySize"], 384);
    EXPECT_EQ(json["curve"], "P-384");
    EXPECT_EQ(json["keyUsage"], nlohmann::json::array({"digitalSignature"}));
    // digitalSignature without any extended key usage leaves both purposes open.
    EXPECT_EQ(json["purpose"], nlohmann::json::array({"authentication", "signing"}));
    // The strict decoder has to give back the very DER that was described, byte for byte.
    EXPECT_EQ(strictBase64Decode(json["certificate"].get<std::string>()), der);

    // An RSA key has no curve, and a certificate without key usage an empty list.
    const Bytes rsa = makeCertificate(
        testCa(), {GNUTLS_PK_RSA, 2048, {{cn, "RSA"}}, {0x05}, 1797408000, 1828944000, {}});
    const auto rsaFacts = describeCertificate(rsa, problem);
    ASSERT_TRUE(rsaFacts) << problem;
    const auto rsaJson = nlohmann::ordered_json::parse(certificateJson(*rsaFacts, "2", "", rsa));
    EXPECT_EQ(rsaJson["curve"], "");
    EXPECT_EQ(rsaJson["keySize"], 2048);
    EXPECT_EQ(rsaJson["keyUsage"], nlohmann::json::array());
}

// A token may hold names with control characters or bytes that are not UTF-8; the page still
// gets valid JSON.
TEST(signCertificateInfo, namesThatAreNotCleanTextStillGiveValidJson) {
    // The organization has two bytes that cannot occur in UTF-8 and the common name a tab and a
    // 0x01. In the JSON each bad byte becomes U+FFFD, hence two of them below, while the control
    // characters are escaped and survive parsing.
    const Bytes der = makeCertificate(testCa(), {GNUTLS_PK_ECDSA,
                                                 p256,
                                                 {{o, "Bad \xff\xfe byte"}, {cn, "tab\there\x01"}},
                                                 {1},
                                                 1797408000,
                                                 1828944000,
                                                 {}});
    std::string problem;
    const auto facts = describeCertificate(der, problem);
    ASSERT_TRUE(facts) << problem;
    const auto json = nlohmann::json::parse(certificateJson(*facts, "1", "t", der));
    EXPECT_EQ(json["subject"], "CN=tab\there\x01,O=Bad \xef\xbf\xbd\xef\xbf\xbd byte");
}

TEST(signCertificateInfo, jsonStringEscapesAndRepairsText) {
    using namespace std::string_literals;
    // std::string is needed for the text with a zero byte inside, which a plain C string would cut
    // at "nul". Some literals are split because a hex escape would otherwise take the following
    // "b" as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"line\nfeed\ttab\x1f\x7f", "\"line\\u000afeed\\u0009tab\\u001f\x7f\""},
        {"nul\0byte"s, "\"nul\\u0000byte\""},
        {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""}, // 2, 3, 4 bytes, U+10FFFF
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},                                                      // never in UTF-8
        {"\x80\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                 // lone continuations
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                 // overlong "/"
        {"\xe0\x80\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // overlong, 3 bytes
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // > U+10FFFF
        {"\xe2\x82"
         "x",
         "\"\xef\xbf\xbd"
         "x\""}, // cut short: one replacement for the start
        {"end \xf0\x9f\x98", "\"end \xef\xbf\xbd\""},
    };
    for (const auto& [text, expected] : cases) {
        const std::string quoted = jsonString(text);
        EXPECT_EQ(quoted, expected) << expected;
        // A second opinion from a real parser, apart from the expected bytes.
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    }
}

// A certificate with the key usage (none: without the extension) and extended key usage (none:
// without the extension) given.
Bytes certificateFor(std::optional<unsigned> keyUsage, const std::vector<const char*>& purposes) {
    // The key type plays no part in the purposes, so one curve serves for all cases.
    const Key key = makeKey(GNUTLS_PK_ECDSA, p256);
    const Crt crt = newCrt(key.get());
    const unsigned char serial[] = {0x42};
    check(gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial), "serial");
    check(gnutls_x509_crt_set_dn(crt.get(), "CN=Maria Example,O=Example Office", nullptr), "dn");
    check(gnutls_x509_crt_set_activation_time(crt.get(), 1797408000), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt.get(), 1828944000), "expiration");
    if (keyUsage)
        check(gnutls_x509_crt_set_key_usage(crt.get(), *keyUsage), "key usage");
    // Each call adds one purpose to the same extension, so an empty list leaves the extension out.
    // The 0 marks it as not critical.
    for (const char* purpose : purposes)
        check(gnutls_x509_crt_set_key_purpose_oid(crt.get(), purpose, 0), "key purpose");
    check(gnutls_x509_crt_privkey_sign(crt.get(), testCa().crt.get(), testCa().key.get(),
                                       GNUTLS_DIG_SHA256, 0),
          "signature");
    return exportDer(crt.get());
}

// Signing keys and login keys are kept apart by their certificates (docs/signing.md, Purposes).
TEST(signCertificateInfo, theCertificateSaysWhatItsKeyIsFor) {
    constexpr unsigned sign = GNUTLS_KEY_DIGITAL_SIGNATURE;
    constexpr unsigned nonRepudiation = GNUTLS_KEY_NON_REPUDIATION;
    const char* const clientAuth = GNUTLS_KP_TLS_WWW_CLIENT;
    const char* const email = GNUTLS_KP_EMAIL_PROTECTION;
    // Login needs digitalSignature stated outright, and either clientAuth or no extended usage at
    // all. Signing is open with nonRepudiation; without it, clientAuth rules signing out, while
    // digitalSignature alone or no key usage at all still permits it.
    const struct {
        const char* what;
        std::optional<unsigned> keyUsage;
        std::vector<const char*> purposes;
        // Two separate answers, not a choice of one: the rows include certificates for both and
        // for neither.
        bool authentication, signing;
    } cases[] = {
        {"a card's login certificate", sign, {clientAuth}, true, false},
        {"a card's signing certificate", nonRepudiation, {}, false, true},
        {"signing, with e-mail protection", sign | nonRepudiation, {email}, false, true},
        {"both uses, clientAuth among others", sign | nonRepudiation, {email, clientAuth}, true,
         true},
        {"digitalSignature alone, no extended usage", sign, {}, true, true},
        {"clientAuth without digitalSignature", GNUTLS_KEY_KEY_AGREEMENT, {clientAuth}, false,
         false},
        {"clientAuth, no key usage at all", std::nullopt, {clientAuth}, false, false},
        {"no extension at all", std::nullopt, {}, false, true},
        {"digitalSignature for e-mail only", sign, {email}, false, true},
    };
    for (const auto& test : cases) {
        const Bytes der = certificateFor(test.keyUsage, test.purposes);
        std::string problem;
        const auto facts = describeCertificate(der, problem);
        ASSERT_TRUE(facts) << test.what << ": " << problem;
        EXPECT_EQ(forAuthentication(*facts), test.authentication) << test.what;
        EXPECT_EQ(forSigning(*facts), test.signing) << test.what;
        // Starts as an empty array, since a certificate for neither purpose must give [] and not
        // null. Authentication goes first because arrays compare in order.
        nlohmann::json expected = nlohmann::json::array();
        if (test.authentication)
            expected.push_back("authentication");
        if (test.signing)
            expected.push_back("signing");
        EXPECT_EQ(nlohmann::json::parse(certificateJson(*facts, "1", "t", der))["purpose"], expected)
            << test.what;
    }
}

TEST(signCertificateInfo, aPersonReadsTheCommonNameThenTheOrganisation) {
    // Returns the problem in angle brackets when the certificate cannot be described, so the
    // comparison fails and shows why.
    const auto named = [](std::vector<std::pair<const char*, std::string>> subject) {
        const Bytes der = makeCertificate(
            testCa(), {GNUTLS_PK_ECDSA, p256, std::move(subject), {1}, 1797408000, 1828944000, {}});
        std::string problem;
        const auto facts = describeCertificate(der, problem);
        return facts ? readableName(*facts) : "<" + problem + ">";
    };
    // The subject is given as country, organization, name, so the result follows the kind of
    // attribute and not its place in the certificate.
    EXPECT_EQ(named({{c, "EE"}, {o, "Example Office"}, {cn, "Maria Example"}}),
              "Maria Example, Example Office");
    EXPECT_EQ(named({{cn, "Maria Example"}}), "Maria Example");
    EXPECT_EQ(named({{o, "Example Office"}, {c, "EE"}}), "C=EE,O=Example Office")
        << "no common name: the distinguished name";
    EXPECT_EQ(named({{cn, "Example, Maria"}, {o, "Office \"A\""}}),
              "Example, Maria, Office \"A\"")
        << "the values as they are, not escaped as in a distinguished name";
}

} // namespace
} // namespace quillar::sign
