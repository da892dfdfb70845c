#include "cms.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace quillar::sign {

namespace {

using Bytes = std::vector<unsigned char>;
using View = std::span<const unsigned char>;

// Object identifiers as whole DER elements.
constexpr std::array<unsigned char, 11> oidSignedData{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                      0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr std::array<unsigned char, 11> oidData{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                0xf7, 0x0d, 0x01, 0x07, 0x01};
constexpr std::array<unsigned char, 11> oidContentType{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                       0xf7, 0x0d, 0x01, 0x09, 0x03};
constexpr std::array<unsigned char, 11> oidMessageDigest{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                         0xf7, 0x0d, 0x01, 0x09, 0x04};
constexpr std::array<unsigned char, 11> oidSigningTime{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                       0xf7, 0x0d, 0x01, 0x09, 0x05};
constexpr std::array<unsigned char, 13> oidSigningCertificateV2{
    0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x02, 0x2f};
// The last byte of each of the following differs by algorithm; it is set where used.
constexpr std::array<unsigned char, 11> oidSha2{0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x00};
constexpr std::array<unsigned char, 11> oidShaWithRsa{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                      0xf7, 0x0d, 0x01, 0x01, 0x00};
constexpr std::array<unsigned char, 10> oidEcdsaWithSha{0x06, 0x08, 0x2a, 0x86, 0x48,
                                                        0xce, 0x3d, 0x04, 0x03, 0x00};
constexpr std::array<unsigned char, 2> derNull{0x05, 0x00};
constexpr std::array<unsigned char, 3> versionOne{0x02, 0x01, 0x01};

constexpr unsigned char tagInteger = 0x02;
constexpr unsigned char tagOctetString = 0x04;
constexpr unsigned char tagUtcTime = 0x17;
constexpr unsigned char tagGeneralizedTime = 0x18;
constexpr unsigned char tagSequence = 0x30;
constexpr unsigned char tagSet = 0x31;
constexpr unsigned char tagContext0 = 0xa0; // [0], constructed
constexpr unsigned char tagContext4 = 0xa4; // [4], constructed: GeneralName's directoryName

struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
struct PubkeyFree {
    void operator()(gnutls_pubkey_t key) const { gnutls_pubkey_deinit(key); }
};
using Pubkey = std::unique_ptr<gnutls_pubkey_st, PubkeyFree>;

gnutls_datum_t datumOf(View bytes) {
    // GnuTLS only reads through these datums, whatever their type says.
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// A whole DER certificate and nothing after it (GnuTLS refuses trailing bytes).
Crt importCertificate(View der) {
    if (der.empty() || der.size() > UINT_MAX)
        return nullptr;
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0)
        return nullptr;
    Crt crt(raw);
    const gnutls_datum_t data = datumOf(der);
    if (gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_DER) < 0)
        return nullptr;
    return crt;
}

Bytes header(unsigned char tag, std::size_t length) {
    Bytes out{tag};
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return out;
    }
    std::array<unsigned char, sizeof(std::size_t)> digits{};
    std::size_t count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8)
        digits[count++] = static_cast<unsigned char>(rest & 0xff);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0)
        out.push_back(digits[--count]);
    return out;
}

Bytes concat(std::initializer_list<View> pieces) {
    std::size_t size = 0;
    for (const View piece : pieces)
        size += piece.size();
    Bytes out;
    out.reserve(size);
    for (const View piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Bytes tlv(unsigned char tag, std::initializer_list<View> pieces) {
    std::size_t size = 0;
    for (const View piece : pieces)
        size += piece.size();
    Bytes out = header(tag, size);
    out.reserve(out.size() + size);
    for (const View piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// DER puts the members of a SET OF in the order of their encodings.
Bytes setOf(unsigned char tag, std::vector<Bytes> members) {
    std::sort(members.begin(), members.end());
    std::size_t size = 0;
    for (const Bytes& member : members)
        size += member.size();
    Bytes out = header(tag, size);
    for (const Bytes& member : members)
        out.insert(out.end(), member.begin(), member.end());
    return out;
}

// A non-negative INTEGER of big-endian magnitude bytes.
Bytes unsignedInteger(View magnitude) {
    while (!magnitude.empty() && magnitude.front() == 0)
        magnitude = magnitude.subspan(1);
    Bytes content;
    if (magnitude.empty() || (magnitude.front() & 0x80) != 0)
        content.push_back(0);
    content.insert(content.end(), magnitude.begin(), magnitude.end());
    return tlv(tagInteger, {content});
}

template <std::size_t size>
Bytes withLastByte(const std::array<unsigned char, size>& oid, unsigned char last) {
    Bytes out(oid.begin(), oid.end());
    out.back() = last;
    return out;
}

unsigned char algorithmNumber(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::sha256 ? 0 : algorithm == HashAlgorithm::sha384 ? 1 : 2;
}

// Digest algorithm identifiers go without parameters, as RFC 5754 asks of SHA-2.
Bytes digestAlgorithmId(HashAlgorithm algorithm) {
    return tlv(tagSequence,
               {withLastByte(oidSha2, static_cast<unsigned char>(1 + algorithmNumber(algorithm)))});
}

std::optional<Bytes> hashOf(HashAlgorithm algorithm, View bytes) {
    Bytes digest(digestSize(algorithm));
    if (gnutls_hash_fast(gnutlsDigest(algorithm), bytes.data(), bytes.size(), digest.data()) < 0)
        return std::nullopt;
    return digest;
}

// RFC 5652: UTCTime from 1950 to 2049, GeneralizedTime otherwise; whole seconds, UTC.
std::optional<Bytes> timeValue(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
    std::tm calendar{};
    if (gmtime_r(&seconds, &calendar) == nullptr)
        return std::nullopt;
    const int year = calendar.tm_year + 1900;
    if (year < 0 || year > 9999)
        return std::nullopt;
    const bool utc = year >= 1950 && year <= 2049;
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%0*d%02d%02d%02d%02d%02dZ", utc ? 2 : 4,
                                     utc ? year % 100 : year, calendar.tm_mon + 1, calendar.tm_mday,
                                     calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
        return std::nullopt;
    const auto* chars = reinterpret_cast<const unsigned char*>(text);
    return tlv(utc ? tagUtcTime : tagGeneralizedTime,
               {View(chars, static_cast<std::size_t>(length))});
}

Bytes attribute(View type, View value) {
    return tlv(tagSequence, {type, tlv(tagSet, {value})});
}

// What the signer's certificate says about the signature its key makes.
struct SignerKey {
    gnutls_pk_algorithm_t algorithm = GNUTLS_PK_UNKNOWN;
    std::size_t signatureSize = 0; // as the token answers it: RSA the modulus, EC r‖s
};

std::optional<SignerKey> signerKey(gnutls_x509_crt_t crt) {
    unsigned bits = 0;
    const int algorithm = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
    if (algorithm == GNUTLS_PK_RSA && bits > 0)
        return SignerKey{GNUTLS_PK_RSA, (bits + 7) / 8};
    if (algorithm != GNUTLS_PK_ECDSA)
        return std::nullopt;
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{nullptr, 0}, y{nullptr, 0};
    const int result = gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y);
    gnutls_free(x.data);
    gnutls_free(y.data);
    const int half = result < 0 ? 0 : gnutls_ecc_curve_get_size(curve);
    if (half <= 0)
        return std::nullopt;
    return SignerKey{GNUTLS_PK_ECDSA, 2 * static_cast<std::size_t>(half)};
}

Bytes signatureAlgorithmId(const SignerKey& key, HashAlgorithm algorithm) {
    const unsigned char number = algorithmNumber(algorithm);
    if (key.algorithm == GNUTLS_PK_RSA) // sha256WithRSAEncryption is ...1.1.11, parameters NULL
        return tlv(tagSequence,
                   {withLastByte(oidShaWithRsa, static_cast<unsigned char>(11 + number)), derNull});
    return tlv(tagSequence,
               {withLastByte(oidEcdsaWithSha, static_cast<unsigned char>(2 + number))});
}

// The signature as CMS holds it: RSA as the token gave it, ECDSA as DER SEQUENCE { r, s }.
std::optional<Bytes> signatureValue(const SignerKey& key, const Bytes& signature) {
    if (signature.size() != key.signatureSize)
        return std::nullopt;
    if (key.algorithm == GNUTLS_PK_RSA)
        return signature;
    const View both(signature);
    const std::size_t half = both.size() / 2;
    return tlv(tagSequence,
               {unsignedInteger(both.first(half)), unsignedInteger(both.subspan(half))});
}

// A token whose key is not the certificate's, or that answers anything but a signature, would
// otherwise give a file nobody can verify, found out only when someone tries.
bool madeByCertificateKey(gnutls_x509_crt_t crt, const SignerKey& key, HashAlgorithm algorithm,
                          const Bytes& digest, const Bytes& signature) {
    gnutls_pubkey_t raw = nullptr;
    if (gnutls_pubkey_init(&raw) < 0)
        return false;
    const Pubkey publicKey(raw);
    if (gnutls_pubkey_import_x509(publicKey.get(), crt, 0) < 0)
        return false;
    const gnutls_datum_t hash = datumOf(digest);
    const gnutls_datum_t value = datumOf(signature);
    return gnutls_pubkey_verify_hash2(publicKey.get(),
                                      gnutls_pk_to_sign(key.algorithm, gnutlsDigest(algorithm)), 0,
                                      &hash, &value) >= 0;
}

// The signer's issuer Name and serial number INTEGER, as the certificate has them.
struct IssuerSerial {
    Bytes issuer;
    Bytes serial;
};

std::optional<IssuerSerial> issuerSerial(gnutls_x509_crt_t crt) {
    IssuerSerial found;
    gnutls_datum_t issuer{nullptr, 0};
    if (gnutls_x509_crt_get_raw_issuer_dn(crt, &issuer) < 0)
        return std::nullopt;
    found.issuer.assign(issuer.data, issuer.data + issuer.size);
    gnutls_free(issuer.data);
    if (found.issuer.empty()) // GnuTLS gives an empty name as no bytes at all
        found.issuer = {tagSequence, 0x00};
    Bytes serial(32);
    std::size_t size = serial.size();
    int result = gnutls_x509_crt_get_serial(crt, serial.data(), &size);
    if (result == GNUTLS_E_SHORT_MEMORY_BUFFER) {
        serial.resize(size);
        result = gnutls_x509_crt_get_serial(crt, serial.data(), &size);
    }
    if (result < 0 || size == 0 || size > serial.size())
        return std::nullopt;
    serial.resize(size);
    // The serial's content bytes as they stand in the certificate, so that they match it.
    found.serial = tlv(tagInteger, {serial});
    return found;
}

// RFC 5035 SigningCertificateV2 { certs { ESSCertIDv2 { certHash, issuerSerial } } }, the hash
// algorithm left out because SHA-256 is its DEFAULT.
Bytes signingCertificateV2(const Bytes& certificateHash, const IssuerSerial& signer) {
    const Bytes generalNames = tlv(tagSequence, {tlv(tagContext4, {signer.issuer})});
    const Bytes essCertId = tlv(tagSequence, {tlv(tagOctetString, {certificateHash}),
                                              tlv(tagSequence, {generalNames, signer.serial})});
    return tlv(tagSequence, {tlv(tagSequence, {essCertId})});
}

// The signer's certificate and each other one GnuTLS can read, once each. An unreadable object
// on a token is left out rather than keep its owner from signing: verifiers find issuers
// elsewhere too.
Bytes certificateSet(View signerCertificate, const std::vector<Bytes>& others) {
    std::vector<Bytes> members{Bytes(signerCertificate.begin(), signerCertificate.end())};
    for (const Bytes& other : others)
        if (std::find(members.begin(), members.end(), other) == members.end() &&
            importCertificate(other))
            members.push_back(other);
    Bytes set = setOf(tagSet, std::move(members));
    set.front() = tagContext0; // certificates [0] IMPLICIT CertificateSet
    return set;
}

CmsResult failure(int code, std::string problem) {
    return CmsResult{code, std::move(problem), {}};
}

} // namespace

CmsResult signData(std::span<const unsigned char> data, bool detached, HashAlgorithm algorithm,
                   std::span<const unsigned char> signerCertificateDer,
                   const std::vector<std::vector<unsigned char>>& otherCertificatesDer,
                   const DigestSigner& signer, std::chrono::system_clock::time_point signingTime) {
    const Crt crt = importCertificate(signerCertificateDer);
    if (!crt)
        return failure(cmsUnusableCertificate, "the signer's certificate is not DER");
    const std::optional<SignerKey> key = signerKey(crt.get());
    if (!key)
        return failure(cmsUnusableCertificate, "the signer's key is neither RSA nor ECDSA");
    const std::optional<IssuerSerial> signerId = issuerSerial(crt.get());
    if (!signerId)
        return failure(cmsUnusableCertificate, "the signer's issuer or serial cannot be read");
    const std::optional<Bytes> time = timeValue(signingTime);
    if (!time)
        return failure(cmsNotEncodable, "the signing time is outside the years 0 to 9999");
    const std::optional<Bytes> contentDigest = hashOf(algorithm, data);
    const std::optional<Bytes> certificateHash =
        hashOf(HashAlgorithm::sha256, signerCertificateDer);
    if (!contentDigest || !certificateHash)
        return failure(cmsNotEncodable, "hashing failed");

    Bytes signedAttributes = setOf(
        tagSet,
        {attribute(oidContentType, oidData), attribute(oidSigningTime, *time),
         attribute(oidMessageDigest, tlv(tagOctetString, {*contentDigest})),
         attribute(oidSigningCertificateV2, signingCertificateV2(*certificateHash, *signerId))});
    // The signature covers the attributes' DER as a SET; the SignerInfo holds them as [0].
    const std::optional<Bytes> attributesDigest = hashOf(algorithm, signedAttributes);
    if (!attributesDigest)
        return failure(cmsNotEncodable, "hashing failed");
    SignatureResult made = signer(algorithm, *attributesDigest);
    if (made.code != 0)
        return failure(made.code, "the token did not sign");
    const std::optional<Bytes> signature = signatureValue(*key, made.signature);
    if (!signature)
        return failure(cmsBadSignature, "the token's signature has the wrong size");
    if (!madeByCertificateKey(crt.get(), *key, algorithm, *attributesDigest, *signature))
        return failure(cmsBadSignature,
                       "the token's signature is not one by the certificate's key");
    signedAttributes.front() = tagContext0;

    const Bytes signerInfo = tlv(
        tagSequence, {versionOne, tlv(tagSequence, {signerId->issuer, signerId->serial}),
                      digestAlgorithmId(algorithm), signedAttributes,
                      signatureAlgorithmId(*key, algorithm), tlv(tagOctetString, {*signature})});
    const Bytes digestAlgorithms = tlv(tagSet, {digestAlgorithmId(algorithm)});
    const Bytes certificates = certificateSet(signerCertificateDer, otherCertificatesDer);
    const Bytes signerInfos = tlv(tagSet, {signerInfo});

    // The content may be large: its headers are made apart and it is copied once, at the end.
    const View content = detached ? View() : data;
    const Bytes contentHeader = detached ? Bytes() : header(tagOctetString, data.size());
    const Bytes explicitHeader =
        detached ? Bytes() : header(tagContext0, contentHeader.size() + content.size());
    const std::size_t encapsulatedSize =
        oidData.size() + explicitHeader.size() + contentHeader.size() + content.size();
    const Bytes encapsulatedHeader = header(tagSequence, encapsulatedSize);
    const std::size_t signedDataSize = versionOne.size() + digestAlgorithms.size() +
                                       encapsulatedHeader.size() + encapsulatedSize +
                                       certificates.size() + signerInfos.size();
    const Bytes signedDataHeader = header(tagSequence, signedDataSize);
    const Bytes contentInfoField = header(tagContext0, signedDataHeader.size() + signedDataSize);
    const Bytes contentInfoHeader =
        header(tagSequence, oidSignedData.size() + contentInfoField.size() +
                                signedDataHeader.size() + signedDataSize);
    return CmsResult{0,
                     {},
                     concat({contentInfoHeader, oidSignedData, contentInfoField, signedDataHeader,
                             versionOne, digestAlgorithms, encapsulatedHeader, oidData,
                             explicitHeader, contentHeader, content, certificates, signerInfos})};
}

} // namespace quillar::sign
