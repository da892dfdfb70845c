#include "certificate_info.h"

#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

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
    static constexpr char digits[] = "0123456789ABCDEF";
    serial.clear();
    for (std::size_t i = first; i < size; ++i) {
        serial.push_back(digits[bytes[i] >> 4]);
        serial.push_back(digits[bytes[i] & 0x0f]);
    }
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

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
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
    if (!readKeyUsage(crt.get(), facts.keyUsage)) {
        problem = "the certificate's key usage cannot be read";
        return std::nullopt;
    }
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
    // Appended piece by piece: GCC 12 at -O3 warns of an overlapping copy in "..." + string.
    std::string certificate = "\"";
    certificate += base64(der);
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
            static constexpr char digits[] = "0123456789abcdef";
            quoted += "\\u00";
            quoted += digits[c >> 4];
            quoted += digits[c & 0x0f];
        } else
            quoted.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    quoted += '"';
    return quoted;
}

std::string base64(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const unsigned group = bytes[at] << 16 | bytes[at + 1] << 8 | bytes[at + 2];
        text += base64Alphabet[group >> 18];
        text += base64Alphabet[(group >> 12) & 0x3f];
        text += base64Alphabet[(group >> 6) & 0x3f];
        text += base64Alphabet[group & 0x3f];
    }
    if (const std::size_t left = bytes.size() - at; left > 0) {
        const unsigned group = bytes[at] << 16 | (left == 2 ? bytes[at + 1] << 8 : 0);
        text += base64Alphabet[group >> 18];
        text += base64Alphabet[(group >> 12) & 0x3f];
        text += left == 2 ? base64Alphabet[(group >> 6) & 0x3f] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        // Padding only closes the last group: "xx==" or "xxx=".
        const std::size_t padding = !last                 ? 0
                                    : text[at + 3] != '=' ? 0
                                    : text[at + 2] != '=' ? 1
                                                          : 2;
        unsigned group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int value = i < 4 - padding ? base64Value(text[at + i]) : 0;
            if (value < 0)
                return std::nullopt;
            group = group << 6 | static_cast<unsigned>(value);
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<unsigned char>(group));
        // The bits the padding stands for must be zero, so each byte string has one text.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
            return std::nullopt;
    }
    return bytes;
}

} // namespace quillar::sign
