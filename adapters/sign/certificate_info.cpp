#include "certificate_info.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string_view>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "toolbox/encoding.h"

namespace quillar::sign {

namespace {

struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;

// A buffer GnuTLS allocated for us.
class Datum {
  public:
    Datum() = default;
    ~Datum() { gnutls_free(value.data); }
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    std::string text() const {
        return value.data ? std::string(reinterpret_cast<const char*>(value.data), value.size) : "";
    }
    gnutls_datum_t value{nullptr, 0};
};

Crt importCertificate(std::span<const unsigned char> der) {
    if (der.empty() || der.size() > UINT_MAX)
        return nullptr;
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0)
        return nullptr;
    Crt crt(raw);
    // GnuTLS only reads the bytes, whatever the datum's type says.
    const gnutls_datum_t data{const_cast<unsigned char*>(der.data()),
                              static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_DER) < 0)
        return nullptr;
    return crt;
}

// An empty name is a name too (a token may hold a certificate whose subject is only in its
// alternative names).
bool readName(int (*get)(gnutls_x509_crt_t, gnutls_datum_t*, unsigned), gnutls_x509_crt_t crt,
              std::string& name) {
    Datum text;
    const int result = get(crt, &text.value, 0);
    if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
        name.clear();
        return true;
    }
    if (result < 0)
        return false;
    name = text.text();
    return true;
}

bool readSerial(gnutls_x509_crt_t crt, std::string& serial) {
    std::vector<unsigned char> bytes(32);
    std::size_t size = bytes.size();
    int result = gnutls_x509_crt_get_serial(crt, bytes.data(), &size);
    if (result == GNUTLS_E_SHORT_MEMORY_BUFFER) {
        bytes.resize(size);
        result = gnutls_x509_crt_get_serial(crt, bytes.data(), &size);
    }
    if (result < 0 || size == 0 || size > bytes.size())
        return false;
    std::size_t first = 0;
    while (first + 1 < size && bytes[first] == 0)
        ++first;
    serial = bytesToHex(bytes.data() + first, size - first, true);
    return true;
}

bool isoTime(std::time_t moment, std::string& text) {
    if (moment == static_cast<std::time_t>(-1))
        return false;
    std::tm calendar{};
    if (gmtime_r(&moment, &calendar) == nullptr)
        return false;
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ",
                                     calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday,
                                     calendar.tm_hour, calendar.tm_min, calendar.tm_sec);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return false;
    text.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// The key's kind and size; false for kinds a signature here cannot be made with.
bool readKey(gnutls_x509_crt_t crt, CertificateFacts& facts, std::string& problem) {
    unsigned bits = 0;
    const int algorithm = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
    if (algorithm == GNUTLS_PK_RSA) {
        facts.keyType = "RSA";
        facts.keySize = bits;
        return true;
    }
    if (algorithm != GNUTLS_PK_ECDSA) {
        problem = "the certificate's key is neither RSA nor EC";
        return false;
    }
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    Datum x, y;
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x.value, &y.value) < 0) {
        problem = "the certificate's EC key cannot be read";
        return false;
    }
    facts.keyType = "EC";
    switch (curve) {
    case GNUTLS_ECC_CURVE_SECP256R1:
        facts.curve = "P-256";
        facts.keySize = 256;
        return true;
    case GNUTLS_ECC_CURVE_SECP384R1:
        facts.curve = "P-384";
        facts.keySize = 384;
        return true;
    case GNUTLS_ECC_CURVE_SECP521R1:
        facts.curve = "P-521";
        facts.keySize = 521;
        return true;
    default:
        problem = "the certificate's EC key is not on P-256, P-384 or P-521";
        return false;
    }
}

bool readKeyUsage(gnutls_x509_crt_t crt, std::vector<std::string>& names) {
    unsigned usage = 0;
    unsigned critical = 0;
    const int result = gnutls_x509_crt_get_key_usage(crt, &usage, &critical);
    names.clear();
    if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
        return true;
    if (result < 0)
        return false;
    static constexpr std::array<std::pair<unsigned, const char*>, 9> bits{{
        {GNUTLS_KEY_DIGITAL_SIGNATURE, "digitalSignature"},
        {GNUTLS_KEY_NON_REPUDIATION, "nonRepudiation"},
        {GNUTLS_KEY_KEY_ENCIPHERMENT, "keyEncipherment"},
        {GNUTLS_KEY_DATA_ENCIPHERMENT, "dataEncipherment"},
        {GNUTLS_KEY_KEY_AGREEMENT, "keyAgreement"},
        {GNUTLS_KEY_KEY_CERT_SIGN, "keyCertSign"},
        {GNUTLS_KEY_CRL_SIGN, "cRLSign"},
        {GNUTLS_KEY_ENCIPHER_ONLY, "encipherOnly"},
        {GNUTLS_KEY_DECIPHER_ONLY, "decipherOnly"},
    }};
    for (const auto& [bit, name] : bits)
        if (usage & bit)
            names.emplace_back(name);
    return true;
}

// The length of the well-formed UTF-8 sequence at the start of the text, or, when there is
// none, of its longest start that could still have become one (at least 1): that many bytes
// give one U+FFFD, as Unicode recommends.
std::size_t utf8Sequence(std::string_view text, bool& valid) {
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    valid = true;
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong
        else if (lead == 0xed)
            high = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // overlong
        else if (lead == 0xf4)
            high = 0x8f; // above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t at = 1; at < length; ++at) {
        const unsigned char next = at < text.size() ? byte(at) : 0;
        const bool fits = at == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xbf;
        if (at >= text.size() || !fits) {
            valid = false;
            return at;
        }
    }
    return length;
}

// The extended key usage: whether there is one, and whether it names clientAuth.
bool readExtendedKeyUsage(gnutls_x509_crt_t crt, bool& present, bool& clientAuth) {
    present = false;
    clientAuth = false;
    for (unsigned index = 0;; ++index) {
        char oid[128];
        std::size_t size = sizeof oid;
        const int result = gnutls_x509_crt_get_key_purpose_oid(crt, index, oid, &size, nullptr);
        if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            return true;
        if (result < 0)
            return false;
        present = true;
        if (std::string_view(oid, strnlen(oid, sizeof oid)) == GNUTLS_KP_TLS_WWW_CLIENT)
            clientAuth = true;
    }
}

// The subject's first attribute of that type as its text, unescaped ("Example, Maria"); "" when
// there is none. A BMPString (UCS-2) becomes UTF-8; other strings are taken as they are (the
// dialog makes them valid UTF-8).
std::string firstAttribute(gnutls_x509_crt_t crt, std::string_view oid) {
    gnutls_x509_dn_t dn = nullptr;
    if (gnutls_x509_crt_get_subject(crt, &dn) < 0) // the certificate's own: nothing to free
        return "";
    for (int rdn = 0; rdn < 64; ++rdn) {
        for (int at = 0; at < 16; ++at) {
            gnutls_x509_ava_st ava{};
            const int result = gnutls_x509_dn_get_rdn_ava(dn, rdn, at, &ava);
            if (result == GNUTLS_E_ASN1_ELEMENT_NOT_FOUND && at == 0)
                return "";
            if (result < 0)
                break;
            const std::string_view type(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
            if (type.substr(0, type.find('\0')) != oid)
                continue;
            const std::string_view value(reinterpret_cast<const char*>(ava.value.data),
                                         ava.value.size);
            if (ava.value_tag != 30) // not a BMPString
                return std::string(value);
            std::string text;
            for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
                const unsigned unit = static_cast<unsigned char>(value[i]) << 8 |
                                      static_cast<unsigned char>(value[i + 1]);
                if (unit < 0x80) {
                    text += static_cast<char>(unit);
                } else if (unit < 0x800) {
                    text += static_cast<char>(0xc0 | unit >> 6);
                    text += static_cast<char>(0x80 | (unit & 0x3f));
                } else {
                    text += static_cast<char>(0xe0 | unit >> 12);
                    text += static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
                    text += static_cast<char>(0x80 | (unit & 0x3f));
                }
            }
            return text;
        }
    }
    return "";
}

bool hasUsage(const CertificateFacts& facts, std::string_view name) {
    for (const std::string& usage : facts.keyUsage)
        if (usage == name)
            return true;
    return false;
}

} // namespace

std::optional<CertificateFacts> describeCertificate(std::span<const unsigned char> der,
                                                    std::string& problem) {
    const Crt crt = importCertificate(der);
    if (!crt) {
        problem = "not a DER certificate";
        return std::nullopt;
    }
    CertificateFacts facts;
    if (!readName(gnutls_x509_crt_get_dn3, crt.get(), facts.subject) ||
        !readName(gnutls_x509_crt_get_issuer_dn3, crt.get(), facts.issuer)) {
        problem = "the certificate's names cannot be read";
        return std::nullopt;
    }
    if (!readSerial(crt.get(), facts.serialNumber)) {
        problem = "the certificate's serial number cannot be read";
        return std::nullopt;
    }
    if (!isoTime(gnutls_x509_crt_get_activation_time(crt.get()), facts.notBefore) ||
        !isoTime(gnutls_x509_crt_get_expiration_time(crt.get()), facts.notAfter)) {
        problem = "the certificate's validity dates cannot be read";
        return std::nullopt;
    }
    if (!readKey(crt.get(), facts, problem))
        return std::nullopt;
    if (!readKeyUsage(crt.get(), facts.keyUsage) ||
        !readExtendedKeyUsage(crt.get(), facts.hasExtendedKeyUsage, facts.clientAuth)) {
        problem = "the certificate's key usage cannot be read";
        return std::nullopt;
    }
    facts.commonName = firstAttribute(crt.get(), GNUTLS_OID_X520_COMMON_NAME);
    facts.organization = firstAttribute(crt.get(), GNUTLS_OID_X520_ORGANIZATION_NAME);
    return facts;
}

std::string certificateJson(const CertificateFacts& facts, std::string_view id,
                            std::string_view token, std::span<const unsigned char> der) {
    std::string json = "{\"id\":" + jsonString(id);
    const auto member = [&json](const char* name, const std::string& value) {
        json += ",\"";
        json += name;
        json += "\":";
        json += value;
    };
    member("token", jsonString(token));
    member("subject", jsonString(facts.subject));
    member("issuer", jsonString(facts.issuer));
    member("serialNumber", jsonString(facts.serialNumber));
    member("notBefore", jsonString(facts.notBefore));
    member("notAfter", jsonString(facts.notAfter));
    member("keyType", jsonString(facts.keyType));
    member("keySize", std::to_string(facts.keySize));
    member("curve", jsonString(facts.curve));
    std::string usage = "[";
    for (const std::string& name : facts.keyUsage) {
        if (usage.size() > 1)
            usage += ',';
        usage += jsonString(name);
    }
    member("keyUsage", usage + "]");
    std::string purpose = "[";
    if (forAuthentication(facts))
        purpose += "\"authentication\"";
    if (forSigning(facts))
        purpose += purpose.size() > 1 ? ",\"signing\"" : "\"signing\"";
    member("purpose", purpose + "]");
    // Appended piece by piece: GCC 12 at -O3 warns of an overlapping copy in "..." + string.
    std::string certificate = "\"";
    certificate += base64Of(der);
    certificate += '"';
    member("certificate", certificate);
    return json + "}";
}

std::string jsonString(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    while (!text.empty()) {
        bool valid = false;
        const std::size_t length = utf8Sequence(text, valid);
        const unsigned char c = static_cast<unsigned char>(text[0]);
        if (!valid)
            quoted += "\xef\xbf\xbd";
        else if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            quoted += "\\u00";
            quoted += bytesToHex(&c, 1);
        } else
            quoted.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    quoted += '"';
    return quoted;
}

bool forSigning(const CertificateFacts& facts) {
    return !(facts.clientAuth && !hasUsage(facts, "nonRepudiation"));
}

bool forAuthentication(const CertificateFacts& facts) {
    return hasUsage(facts, "digitalSignature") && (!facts.hasExtendedKeyUsage || facts.clientAuth);
}

std::string readableName(const CertificateFacts& facts) {
    if (facts.commonName.empty())
        return facts.subject;
    if (facts.organization.empty())
        return facts.commonName;
    return facts.commonName + ", " + facts.organization;
}

} // namespace quillar::sign
