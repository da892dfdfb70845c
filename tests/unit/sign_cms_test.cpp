// Signatures of the signing adapter checked by the openssl command: a test CA, an EC P-256 and
// an RSA-2048 signer it issued, made afresh for each run, and a software key that answers as a
// token does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "cms.h"
#include "signature_checks.h"
#include "test_environment.h"

namespace quillar::sign {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Frees the key along with its owner. Functions and signers below take the raw handle and merely
// borrow it, so the owning Key has to outlive them.
struct KeyFree {
    void operator()(gnutls_privkey_t key) const { gnutls_privkey_deinit(key); }
};
using Key = std::unique_ptr<gnutls_privkey_st, KeyFree>;
struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;

// GnuTLS's own buffer, freed at the end of the scope.
struct Datum {
    Datum() = default;
    ~Datum() { gnutls_free(value.data); }
    // Two copies would free the same buffer twice, so copying is ruled out.
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    // Copies the bytes out, so the result may outlive this object. A value that was never filled
    // gives an empty vector.
    Bytes bytes() const { return Bytes(value.data, value.data + value.size); }
    gnutls_datum_t value{nullptr, 0};
};

// A view and not a copy: the bytes must stay alive while the datum is in use. The cast is there
// because gnutls_datum_t has no const form; the calls here just read through it.
gnutls_datum_t datumOf(std::span<const unsigned char> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

void check(int result, const char* step) {
    if (result < 0)
        throw std::runtime_error(std::string(step) + ": " + gnutls_strerror(result));
}

Key makeKey(gnutls_pk_algorithm_t algorithm, unsigned bits) {
    gnutls_privkey_t raw = nullptr;
    check(gnutls_privkey_init(&raw), "key init");
    Key key(raw);
    check(gnutls_privkey_generate(key.get(), algorithm, bits, 0), "key generation");
    return key;
}

// Reads a certificate back from DER, needed because issue takes the issuer as bytes while GnuTLS
// signs with a certificate object.
Crt importCrt(const Bytes& der) {
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "certificate init");
    Crt crt(raw);
    const gnutls_datum_t data = datumOf(der);
    check(gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_DER), "certificate import");
    return crt;
}

// A certificate for the key, valid from an hour ago for a day, issued by the issuer's key (its
// own when there is no issuer certificate).
Bytes issue(gnutls_privkey_t key, const char* subject, const Bytes& serial, bool ca,
            const Bytes* issuerDer, gnutls_privkey_t issuerKey) {
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "certificate init");
    const Crt crt(raw);
    gnutls_pubkey_t publicRaw = nullptr;
    check(gnutls_pubkey_init(&publicRaw), "public key init");
    const std::unique_ptr<gnutls_pubkey_st, void (*)(gnutls_pubkey_t)> publicKey(
        publicRaw, gnutls_pubkey_deinit);
    check(gnutls_pubkey_import_privkey(publicKey.get(), key, 0, 0), "public key");
    check(gnutls_x509_crt_set_pubkey(crt.get(), publicKey.get()), "set public key");
    check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
    check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()), "serial");
    check(gnutls_x509_crt_set_dn(crt.get(), subject, nullptr), "subject");
    // Taken from the real clock, since openssl checks validity at the present time unless told
    // otherwise; fixed dates would stop verifying one day.
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(crt.get(), now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt.get(), now + 86400), "expiration");
    check(gnutls_x509_crt_set_basic_constraints(crt.get(), ca ? 1 : 0, -1), "constraints");
    // The CA may sign certificates and revocation lists, the signers may sign data. A verifier
    // that looks at key usage would turn the chain down with these swapped.
    check(gnutls_x509_crt_set_key_usage(
              crt.get(), ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN
                            : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION),
          "key usage");
    // Without an issuer this stays null and the certificate is passed as its own issuer on the
    // next line. The caller must then give the same key twice, as the fixture does for its CA.
    const Crt issuer = issuerDer ? importCrt(*issuerDer) : nullptr;
    check(gnutls_x509_crt_privkey_sign(crt.get(), issuer ? issuer.get() : crt.get(), issuerKey,
                                       GNUTLS_DIG_SHA256, 0),
          "certificate signature");
    Datum der;
    check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.value), "export");
    return der.bytes();
}

std::string pemOf(const Bytes& der) {
    const gnutls_datum_t data = datumOf(der);
    Datum pem;
    check(gnutls_pem_base64_encode2("CERTIFICATE", &data, &pem.value), "PEM");
    return std::string(reinterpret_cast<const char*>(pem.value.data), pem.value.size);
}

// Upper case, as openssl prints a hex dump.
std::string hex(std::span<const unsigned char> bytes) {
    std::string text;
    // Two digits and the terminating zero.
    char pair[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// Computed by GnuTLS directly, so the certificate hash inside a signature is compared with a value
// that the adapter did not produce.
Bytes sha256(const Bytes& bytes) {
    Bytes digest(32);
    check(gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()), "hash");
    return digest;
}

// Signs a digest as a token does: RSA PKCS#1 v1.5 over the DigestInfo (CKM_RSA_PKCS), ECDSA
// answering r‖s of the curve's size each.
SignatureResult tokenSign(gnutls_privkey_t key, HashAlgorithm algorithm,
                          std::span<const unsigned char> digest) {
    Datum signature;
    if (gnutls_privkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_RSA) {
        // With CKM_RSA_PKCS the token adds only the padding, so the caller has to put the
        // DigestInfo, which names the hash algorithm, before the digest.
        const Bytes info = digestInfo(algorithm, digest);
        const gnutls_datum_t input = datumOf(info);
        // This flag has GnuTLS pad the input as it stands. Without it a DigestInfo could be added
        // around the one already there, and the signature would not verify.
        check(gnutls_privkey_sign_hash(key, GNUTLS_DIG_UNKNOWN, GNUTLS_PRIVKEY_SIGN_FLAG_TLS1_RSA,
                                       &input, &signature.value),
              "RSA signature");
        return {0, signature.bytes()};
    }
    const gnutls_datum_t input = datumOf(digest);
    // ECDSA signs the bare digest. GnuTLS answers with a DER sequence of r and s, which the rest
    // of the function turns into the fixed-size form of a token.
    check(gnutls_privkey_sign_hash2(key,
                                    gnutls_pk_to_sign(GNUTLS_PK_ECDSA, gnutlsDigest(algorithm)), 0,
                                    &input, &signature.value),
          "ECDSA signature");
    Datum r, s;
    check(gnutls_decode_rs_value(&signature.value, &r.value, &s.value), "r and s");
    unsigned bits = 0;
    gnutls_privkey_get_pk_algorithm(key, &bits);
    // Bytes for one number, rounded up: 256 bits give 32, and 521 bits would give 66.
    const std::size_t half = (bits + 7) / 8;
    Bytes both(2 * half);
    // Writes a number so that it ends at the given offset. DER puts a zero before a number whose
    // high bit is set, so 33 bytes are cut to 32. A number of 31 bytes keeps a zero from the
    // filled vector in front: as s it occupies bytes 33 to 63 of 64.
    const auto place = [&](const Datum& number, std::size_t end) {
        Bytes value = number.bytes();
        while (value.size() > half && value.front() == 0)
            value.erase(value.begin());
        std::copy(value.begin(), value.end(), both.begin() + static_cast<long>(end - value.size()));
    };
    place(r, half);
    place(s, 2 * half);
    return {0, both};
}

// Names must match in full apart from case: the missing hyphen and the trailing space are both
// refused, as are SHA-1 and SHA-224.
TEST(signHashAlgorithm, namesAreTheThreeShaTwoNamesInAnyCase) {
    const std::pair<const char*, std::optional<HashAlgorithm>> cases[] = {
        {"SHA-256", HashAlgorithm::sha256},
        {"sha-384", HashAlgorithm::sha384},
        {"Sha-512", HashAlgorithm::sha512},
        {"SHA256", std::nullopt},
        {"SHA-1", std::nullopt},
        {"SHA-224", std::nullopt},
        {"SHA-256 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(hashAlgorithmNamed(name), expected) << name;
    // A digest of another algorithm's size has no DigestInfo.
    EXPECT_TRUE(digestInfo(HashAlgorithm::sha384, Bytes(32)).empty());
    // For SHA-512 a prefix of 19 bytes comes before the 64 of the digest, 83 in all.
    EXPECT_EQ(digestInfo(HashAlgorithm::sha512, Bytes(64)).size(), 19u + 64u);
}

// The keys, certificates and folder are made once for the suite and shared; the tests read them
// and copy a certificate before altering it. The files print.der and again.der are written anew
// for each signature, so their content belongs to the latest call.
class SignCms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new fs::path(testing::makeUniqueTestFolder("sign-cms"));
        // The order matters: the CA key and certificate must exist before the signers'
        // certificates can be issued from them.
        caKey = makeKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1));
        caDer =
            issue(caKey.get(), "CN=Quillar Test CA,O=KORVENTA", {0x01}, true, nullptr, caKey.get());
        ecKey = makeKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
        // A serial whose first byte has the high bit: its DER needs a leading zero.
        ecDer = issue(ecKey.get(), "CN=Mari Signer EC,C=EE", {0x00, 0x9a, 0x01, 0x02}, false,
                      &caDer, caKey.get());
        rsaKey = makeKey(GNUTLS_PK_RSA, 2048);
        rsaDer = issue(rsaKey.get(), "CN=Mari Signer RSA,C=EE", {0x42, 0x17}, false, &caDer,
                       caKey.get());
        // The CA file that verify hands over as the root for the signers' certificates.
        testing::writeAll(*folder / "ca.pem", pemOf(caDer));
    }
    static void TearDownTestSuite() {
        // With an error code, remove_all reports a failure here instead of throwing, so leftover
        // files do not fail the suite.
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
        delete folder;
        caKey.reset();
        ecKey.reset();
        rsaKey.reset();
    }

    static DigestSigner signerFor(gnutls_privkey_t key) {
        // Captures the bare handle, which stays valid because the suite's keys are released in
        // TearDownTestSuite, after the last test.
        return [key](HashAlgorithm algorithm, std::span<const unsigned char> digest) {
            return tokenSign(key, algorithm, digest);
        };
    }

    static std::string path(const char* name) { return (*folder / name).string(); }

    // openssl's answer to the command, with its exit status on the last line.
    static std::string openssl(const std::string& arguments) {
        // The redirection puts error messages into the text as well, and $? is still the status of
        // openssl, since nothing runs between it and echo.
        return testing::commandOutput("openssl " + arguments + " 2>&1; echo exit=$?");
    }

    static testing::CmsVerification verify(const Bytes& der, const std::string& data,
                                           bool detached) {
        // A detached signature is checked against the data passed along with it. For an attached
        // one nothing is passed, so the content has to come out of the signature itself.
        return testing::cmsVerification(*folder, std::string(der.begin(), der.end()),
                                        *folder / "ca.pem",
                                        detached ? std::optional(data) : std::nullopt);
    }

    static std::string print(const Bytes& der) {
        testing::writeAll(*folder / "print.der", std::string(der.begin(), der.end()));
        return openssl("cms -cmsout -print -inform DER -in " + path("print.der"));
    }

    // A pointer, so that the folder is made and removed at the suite's start and end instead of
    // with the program's static objects.
    static inline fs::path* folder = nullptr;
    static inline Key caKey, ecKey, rsaKey;
    static inline Bytes caDer, ecDer, rsaDer;
};

const auto signingMoment = std::chrono::system_clock::from_time_t(1797408000); // 2026-12-16 08:00

// Each row is signed twice, detached and attached, and openssl judges the result: first whether it
// verifies, then whether it encodes again to the same bytes, and at last whether the printed
// structure holds the expected attributes and certificates.
TEST_F(SignCms, signaturesVerifyDetachedAndAttachedWithEveryKeyAndHash) {
    struct Case {
        const char* key;
        HashAlgorithm algorithm;
        std::string data;
        const char* printedAlgorithm;
        const char* printedDigest;
    };
    // The length is given because the literal has a zero byte inside and would otherwise end after
    // 10 of its 20 bytes. The line ending, the zero and the 0xff would show any handling of the
    // data as text.
    const std::string document("%PDF-1.7\r\n\0\xff binary\n", 20);
    const Case cases[] = {
        {"EC", HashAlgorithm::sha256, document, "ecdsa-with-SHA256", "sha256"},
        {"EC", HashAlgorithm::sha384, document, "ecdsa-with-SHA384", "sha384"},
        {"EC", HashAlgorithm::sha512, document, "ecdsa-with-SHA512", "sha512"},
        {"EC", HashAlgorithm::sha256, "", "ecdsa-with-SHA256", "sha256"},
        {"RSA", HashAlgorithm::sha256, document, "sha256WithRSAEncryption", "sha256"},
        {"RSA", HashAlgorithm::sha384, document, "sha384WithRSAEncryption", "sha384"},
        {"RSA", HashAlgorithm::sha512, document, "sha512WithRSAEncryption", "sha512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.printedDigest + " data size " +
                     std::to_string(c.data.size()));
        const bool ec = std::string(c.key) == "EC";
        const Bytes& certificate = ec ? ecDer : rsaDer;
        const Bytes data(c.data.begin(), c.data.end());
        for (const bool detached : {true, false}) {
            SCOPED_TRACE(detached ? "detached" : "attached");
            // Counts requests to the key: one signature must cost exactly one operation on the
            // token.
            int calls = 0;
            const DigestSigner signer = [&](HashAlgorithm algorithm,
                                            std::span<const unsigned char> digest) {
                ++calls;
                EXPECT_EQ(algorithm, c.algorithm);
                // As there are signed attributes, CMS has the key sign the digest of those and not
                // of the document, so just the size can be checked here; the verification by
                // openssl covers the value.
                EXPECT_EQ(digest.size(), digestSize(c.algorithm));
                return tokenSign(ec ? ecKey.get() : rsaKey.get(), algorithm, digest);
            };
            const CmsResult result =
                signData(data, detached, c.algorithm, certificate, {caDer}, signer, signingMoment);
            ASSERT_EQ(result.code, 0) << result.problem;
            EXPECT_EQ(calls, 1);

            const testing::CmsVerification verified = verify(result.der, c.data, detached);
            EXPECT_NE(verified.output.find("CMS Verification successful"), std::string::npos)
                << verified.output;
            EXPECT_EQ(verified.exitCode, 0) << verified.output;
            // The content that openssl hands back must equal the data byte for byte, also when it
            // is empty.
            EXPECT_EQ(verified.content, c.data);

            // What OpenSSL writes again from it is the same bytes: lengths, tags and the order of
            // every SET OF are DER's.
            testing::writeAll(*folder / "again.der", "");
            // The output file was emptied just before, so a failed run cannot be compared with the
            // result of the round before.
            EXPECT_NE(openssl("cms -cmsout -inform DER -outform DER -in " + verified.file.string() +
                              " -out " + path("again.der"))
                          .find("exit=0"),
                      std::string::npos);
            EXPECT_EQ(testing::readAll(*folder / "again.der"),
                      std::string(result.der.begin(), result.der.end()));

            const std::string printed = print(result.der);
            for (const char* shown :
                 {"contentType (1.2.840.113549.1.9.3)", "messageDigest (1.2.840.113549.1.9.4)",
                  "signingTime (1.2.840.113549.1.9.5)", "UTCTIME:Dec 16 08:00:00 2026 GMT",
                  "id-smime-aa-signingCertificateV2 (1.2.840.113549.1.9.16.2.47)",
                  c.printedAlgorithm})
                EXPECT_NE(printed.find(shown), std::string::npos) << shown << "\n" << printed;
            EXPECT_NE(printed.find(std::string("algorithm: ") + c.printedDigest + " ("),
                      std::string::npos);
            // Both sides are truth values: the content must be absent when detached and present
            // when attached.
            EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos, detached);
            // The issuer's certificate travels with the signer's.
            EXPECT_EQ(testing::occurrences(printed, "subject: O=KORVENTA, CN=Quillar Test CA"), 1u);
            EXPECT_EQ(testing::occurrences(printed, "subject: C=EE, CN=Mari Signer"), 1u);

            // SigningCertificateV2 { { ESSCertIDv2 { certHash, { { [4] issuer }, serial } } } },
            // the hash algorithm left out as SHA-256 is its DEFAULT.
            const std::size_t from = printed.find("id-smime-aa-signingCertificateV2");
            // Cuts out the part from this attribute to the signature algorithm. The CA's name and
            // the serial number are printed elsewhere too, with the certificates, and a search of
            // the whole text would find them there.
            const std::string value =
                printed.substr(from, printed.find("signatureAlgorithm:", from) - from);
            // The hash covers the signer's whole certificate and is SHA-256 also in the rows that
            // sign with SHA-384 or SHA-512.
            EXPECT_NE(value.find("OCTET STRING      [HEX DUMP]:" + hex(sha256(certificate))),
                      std::string::npos)
                << value;
            EXPECT_EQ(value.find("sha256"), std::string::npos) << value;
            EXPECT_NE(value.find("cont [ 4 ]"), std::string::npos) << value;
            EXPECT_NE(value.find(":Quillar Test CA"), std::string::npos) << value;
            // The EC serial 00 9a 01 02 is printed without its leading zero as 9A0102.
            EXPECT_NE(value.find(std::string("INTEGER           :") + (ec ? "9A0102" : "4217")),
                      std::string::npos)
                << value;
        }
    }
}

// UTCTime has two digits for the year and covers 1950 to 2049, so the cases are both edges and the
// second beyond each. The 999 milliseconds must be cut off: rounding up would move the time into
// 2050 and change the type as well.
TEST_F(SignCms, signingTimeIsUtcTimeBefore2050AndGeneralizedTimeFrom2050) {
    const Bytes data{'x'};
    const struct {
        std::chrono::system_clock::time_point moment;
        const char* printed;
    } moments[] = {
        {std::chrono::system_clock::from_time_t(2524607999) + 999ms,
         "UTCTIME:Dec 31 23:59:59 2049 GMT"},
        {std::chrono::system_clock::from_time_t(2524608000),
         "GENERALIZEDTIME:Jan  1 00:00:00 2050 GMT"},
        {std::chrono::system_clock::from_time_t(-631152000), "UTCTIME:Jan  1 00:00:00 1950 GMT"},
        {std::chrono::system_clock::from_time_t(-631152001),
         "GENERALIZEDTIME:Dec 31 23:59:59 1949 GMT"},
    };
    for (const auto& m : moments) {
        const CmsResult result = signData(data, true, HashAlgorithm::sha256, ecDer, {},
                                          signerFor(ecKey.get()), m.moment);
        ASSERT_EQ(result.code, 0) << result.problem;
        const std::string printed = print(result.der);
        EXPECT_NE(printed.find(m.printed), std::string::npos) << m.printed << "\n" << printed;
        // Verification succeeds even though these signing times lie outside the certificate's one
        // day of validity.
        EXPECT_EQ(verify(result.der, "x", true).exitCode, 0);
    }
}

TEST_F(SignCms, aSignerFailureCodeIsPassedOnUnchanged) {
    int calls = 0;
    const DigestSigner refusing = [&calls](HashAlgorithm, std::span<const unsigned char>) {
        // A refusal must end the matter: one call, no second try, no partial output, and the
        // token's own code handed to the caller.
        ++calls;
        return SignatureResult{4711, {}};
    };
    const Bytes data{'x'};
    const CmsResult result =
        signData(data, false, HashAlgorithm::sha256, rsaDer, {caDer}, refusing, signingMoment);
    EXPECT_EQ(result.code, 4711);
    EXPECT_TRUE(result.der.empty());
    EXPECT_EQ(calls, 1);
}

// A token that answers something other than a signature by the certificate's key.
TEST_F(SignCms, aSignatureOfTheWrongSizeOrKeyFails) {
    // Same curve as the signer's key, so its signatures have the right size and differ in nothing
    // but the key.
    const Key otherEcKey =
        makeKey(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
    struct Case {
        const char* what;
        bool ec;
        std::function<Bytes(HashAlgorithm, std::span<const unsigned char>)> answer;
    };
    // A correct signature by whichever key is given; the rows use it with a key that is not the
    // certificate's.
    const auto good = [](gnutls_privkey_t key) {
        return [key](HashAlgorithm algorithm, std::span<const unsigned char> digest) {
            return tokenSign(key, algorithm, digest).signature;
        };
    };
    // Cuts or lengthens a genuine signature, 64 bytes to 63 or 65 for P-256 and 256 to 255 for
    // RSA, with 0x5a as the added byte. The sum is done in signed numbers so that a change of -1
    // works.
    const auto resized = [](gnutls_privkey_t key, long change) {
        return [key, change](HashAlgorithm algorithm, std::span<const unsigned char> digest) {
            Bytes signature = tokenSign(key, algorithm, digest).signature;
            signature.resize(static_cast<std::size_t>(static_cast<long>(signature.size()) + change),
                             0x5a);
            return signature;
        };
    };
    // Some answers are recognisable by size, such as the 64 bytes of an EC key where RSA needs
    // 256. The zeros, the other EC key and the RSA garbage have the right size, so the signature
    // has to be checked with the certificate's public key to find them.
    const Case cases[] = {
        {"EC empty", true, [](HashAlgorithm, std::span<const unsigned char>) { return Bytes{}; }},
        {"EC one byte short", true, resized(ecKey.get(), -1)},
        {"EC one byte long", true, resized(ecKey.get(), 1)},
        {"EC DER instead of r||s", true,
         [](HashAlgorithm algorithm, std::span<const unsigned char> digest) {
             // The DER form carries tags and lengths around r and s, so it is not the bare 64
             // bytes that a token gives.
             Datum signature;
             const gnutls_datum_t input = datumOf(digest);
             check(gnutls_privkey_sign_hash2(
                       ecKey.get(), gnutls_pk_to_sign(GNUTLS_PK_ECDSA, gnutlsDigest(algorithm)), 0,
                       &input, &signature.value),
                   "ECDSA");
             return signature.bytes();
         }},
        {"EC all zero", true,
         [](HashAlgorithm, std::span<const unsigned char>) { return Bytes(64, 0); }},
        {"EC another key", true, good(otherEcKey.get())},
        {"RSA one byte short", false, resized(rsaKey.get(), -1)},
        {"RSA garbage of the right size", false,
         [](HashAlgorithm, std::span<const unsigned char>) { return Bytes(256, 0x17); }},
        {"RSA the EC key's", false, good(ecKey.get())},
    };
    const Bytes data{'x'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DigestSigner signer = [&c](HashAlgorithm algorithm,
                                         std::span<const unsigned char> digest) {
            // Code 0 claims success, so the failure has to be found by signData and not reported
            // by the signer.
            return SignatureResult{0, c.answer(algorithm, digest)};
        };
        const CmsResult result = signData(data, true, HashAlgorithm::sha256, c.ec ? ecDer : rsaDer,
                                          {}, signer, signingMoment);
        EXPECT_EQ(result.code, cmsBadSignature);
        EXPECT_FALSE(result.problem.empty());
        EXPECT_TRUE(result.der.empty());
    }
}

TEST_F(SignCms, anUnusableSignerCertificateFailsWithoutAskingTheToken) {
    const Key edKey = makeKey(GNUTLS_PK_EDDSA_ED25519, 256);
    const Bytes edDer = issue(edKey.get(), "CN=Ed25519 Signer", {0x05}, false, &caDer, caKey.get());
    // Signing with PKCS#1 v1.5 for a key restricted to PSS would give a signature no one accepts.
    const Key pssKey = makeKey(GNUTLS_PK_RSA_PSS, 2048);
    const Bytes pssDer = issue(pssKey.get(), "CN=PSS Signer", {0x06}, false, &caDer, caKey.get());
    Bytes truncated = ecDer;
    truncated.pop_back();
    Bytes trailing = ecDer;
    trailing.push_back(0);
    // The second entry is well-formed DER, a sequence holding the integer 1, but no certificate.
    // The last two are proper certificates whose keys the adapter does not sign with.
    const Bytes cases[] = {{}, {0x30, 0x03, 0x02, 0x01, 0x01}, truncated, trailing, edDer, pssDer};
    int calls = 0;
    const DigestSigner signer = [&calls](HashAlgorithm, std::span<const unsigned char>) {
        ++calls;
        return SignatureResult{};
    };
    const Bytes data{'x'};
    for (const Bytes& certificate : cases) {
        const CmsResult result =
            signData(data, true, HashAlgorithm::sha256, certificate, {}, signer, signingMoment);
        // The size is enough to tell the cases apart in a failure message.
        EXPECT_EQ(result.code, cmsUnusableCertificate) << certificate.size();
        EXPECT_TRUE(result.der.empty());
    }
    // The certificate is judged before the digest goes out, so no case may reach the signer; with
    // a real token the user would have been asked for nothing.
    EXPECT_EQ(calls, 0);
}

TEST_F(SignCms, otherCertificatesGoInOnceEachAndUnreadableOnesAreLeftOut) {
    const Bytes data{'x'};
    // The list holds the CA twice, an empty DER sequence that is no certificate, and the signer's
    // own certificate, which is already included as the signer's. One copy each of CA and signer
    // must remain, and the unreadable entry must not make the signing fail.
    const CmsResult result =
        signData(data, false, HashAlgorithm::sha256, ecDer, {caDer, {0x30, 0x00}, caDer, ecDer},
                 signerFor(ecKey.get()), signingMoment);
    ASSERT_EQ(result.code, 0) << result.problem;
    const std::string printed = print(result.der);
    EXPECT_EQ(testing::occurrences(printed, "subject: O=KORVENTA, CN=Quillar Test CA"), 1u)
        << printed;
    EXPECT_EQ(testing::occurrences(printed, "subject: C=EE, CN=Mari Signer EC"), 1u);
    // Dropping entries must leave a signature that still verifies, here with the content attached.
    EXPECT_EQ(verify(result.der, "x", false).exitCode, 0);
}

} // namespace
} // namespace quillar::sign
