// Certificate generation with GnuTLS.
#include "certificate.h"

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "log/log.h"
#include "platform/crypto/random.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/system/clock.h"
#include "program/installation.h"
#include "toolbox/encoding.h"
#include "toolbox/random.h"

namespace quillar {

namespace {

// gnutls_x509_privkey_t is itself a pointer to gnutls_x509_privkey_int, so a unique_ptr with this
// deleter holds the bare handle, and an exception thrown by check frees it on the way out.
struct KeyFree {
    // GnuTLS clears the key's numbers before it frees them.
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyFree>;
using Cert = std::unique_ptr<gnutls_x509_crt_int, CertFree>;

// GnuTLS's own buffers, freed (and wiped first when they held a secret).
class Datum {
  public:
    // The flag has to be right at construction, since it alone decides whether the destructor
    // overwrites the buffer before it is freed.
    explicit Datum(bool secret) : secret_(secret) {}
    ~Datum() {
        // The pointer is still null when the export that should fill it failed or never ran; then
        // there is nothing to wipe or free.
        if (value.data != nullptr) {
            if (secret_)
                platform::wipeWithRandom(value.data, value.size);
            gnutls_free(value.data);
        }
    }
    // A copy would point at the same GnuTLS buffer, and the second destructor would free it again.
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    // The view borrows the buffer, so it must not be used after this object is gone.
    std::string_view view() const {
        return {reinterpret_cast<const char*>(value.data), value.size};
    }
    // Public because the export calls take its address and fill in both a buffer they allocate and
    // its size.
    gnutls_datum_t value{nullptr, 0};

  private:
    bool secret_;
};

// Raised inside this file only; makeInstallationCertificate turns it into a log line.
struct StepFailed : std::runtime_error {
    // The message joins the step to GnuTLS's own text for the code, so a log line tells both where
    // the generation stopped and why.
    StepFailed(const char* step, int code)
        : std::runtime_error(std::string(step) + ": " + gnutls_strerror(code)) {}
};

// GnuTLS reports errors as negative codes, so zero and positive results pass. Calls whose positive
// value carries a meaning, such as the CA test in readRootCertificate, compare the result
// themselves.
void check(int code, const char* step) {
    if (code < 0)
        throw StepFailed(step, code);
}

Key makeKey(gnutls_ecc_curve_t curve) {
    gnutls_x509_privkey_t raw = nullptr;
    check(gnutls_x509_privkey_init(&raw), "key init");
    // Owned before the generation starts, so a failing generation still frees the handle.
    Key key(raw);
    check(gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(curve), 0,
                                        nullptr, 0),
          "key generation");
    return key;
}

// The SHA-1 identifier of the certificate's public key, 20 bytes long. It depends on the key
// alone, so the certificate must already have its key, while names and dates make no difference.
std::array<unsigned char, 20> keyId(gnutls_x509_crt_t crt) {
    std::array<unsigned char, 20> id{};
    // Passed by address: GnuTLS reads the room available from it and writes the length used back.
    std::size_t size = id.size();
    check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id.data(), &size), "key id");
    return id;
}

// The parts every certificate here shares: version, serial, names, validity, key, SAN.
Cert startCertificate(gnutls_x509_privkey_t key, const char* subject, std::int64_t notBefore,
                      std::int64_t notAfter) {
    gnutls_x509_crt_t raw = nullptr;
    check(gnutls_x509_crt_init(&raw), "certificate init");
    Cert crt(raw);
    check(gnutls_x509_crt_set_version(crt.get(), 3), "version");
    std::array<unsigned char, 16> serial{};
    if (!randomBytes(serial.data(), serial.size()))
        throw std::runtime_error("serial: no random bytes");
    // The first byte decides the sign and the length of the encoded integer. Clearing the top bit
    // keeps it positive, and setting the lowest keeps it from being zero, which would shorten the
    // number: 0x80 becomes 0x01 and 0xff becomes 0x7f.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01); // positive, 16 bytes
    check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()), "serial");
    const char* error = nullptr;
    check(gnutls_x509_crt_set_dn(crt.get(), subject, &error), "subject");
    // The braces refuse a narrowing conversion, so a platform with a time type smaller than 64
    // bits fails to compile instead of cutting dates short.
    check(gnutls_x509_crt_set_activation_time(crt.get(), std::time_t{notBefore}),
          "activation time");
    check(gnutls_x509_crt_set_expiration_time(crt.get(), std::time_t{notAfter}), "expiration time");
    check(gnutls_x509_crt_set_key(crt.get(), key), "public key");
    static constexpr char host[] = "localhost";
    // The length leaves out the terminating zero, which would otherwise become part of the name.
    // Both names are appended, so the address below joins this one instead of replacing it.
    check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, host, sizeof host - 1,
                                               GNUTLS_FSAN_APPEND),
          "DNS name");
    static constexpr unsigned char loopback[] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, loopback,
                                               sizeof loopback, GNUTLS_FSAN_APPEND),
          "IP address");
    // Must follow the setting of the public key, from which the identifier is computed.
    const auto id = keyId(crt.get());
    check(gnutls_x509_crt_set_subject_key_id(crt.get(), id.data(), id.size()), "subject key id");
    return crt;
}

// Eight random hexadecimal digits.
std::string installationTag() {
    std::array<unsigned char, 4> bytes{};
    if (!randomBytes(bytes.data(), bytes.size()))
        throw std::runtime_error("subject: no random bytes");
    return bytesToHex(bytes.data(), bytes.size(), true);
}

struct ConstraintsFree {
    void operator()(gnutls_x509_name_constraints_t constraints) const {
        gnutls_x509_name_constraints_deinit(constraints);
    }
};
using Constraints = std::unique_ptr<gnutls_name_constraints_st, ConstraintsFree>;

// Gives an empty list, which setLoopbackNameConstraints fills with permitted names and
// readRootCertificate uses to receive those of an existing root.
Constraints newConstraints() {
    gnutls_x509_name_constraints_t raw = nullptr;
    check(gnutls_x509_name_constraints_init(&raw), "name constraints init");
    return Constraints(raw);
}

// The root may only vouch for the loopback names: DNS localhost (and names below it), the
// addresses 127.0.0.0/8 and ::1/128. A key that leaked could never pass for another site.
void setLoopbackNameConstraints(gnutls_x509_crt_t root) {
    Constraints constraints = newConstraints();
    static constexpr unsigned char host[] = "localhost";
    static constexpr unsigned char v4[] = {127, 0, 0, 0, 255, 0, 0, 0};
    static constexpr unsigned char v6[] = {0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    1,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const auto add = [&](gnutls_x509_subject_alt_name_t type, const unsigned char* data,
                         unsigned size) {
        gnutls_datum_t name{const_cast<unsigned char*>(data), size};
        check(gnutls_x509_name_constraints_add_permitted(constraints.get(), type, &name),
              "name constraint");
    };
    add(GNUTLS_SAN_DNSNAME, host, sizeof host - 1);
    add(GNUTLS_SAN_IPADDRESS, v4, sizeof v4);
    add(GNUTLS_SAN_IPADDRESS, v6, sizeof v6);
    // The last argument marks the extension critical: a verifier that does not understand it must
    // reject the certificate rather than ignore the limit. readRootCertificate looks for the same
    // mark.
    check(gnutls_x509_crt_set_name_constraints(root, constraints.get(), 1), "name constraints");
}

std::string pem(gnutls_x509_crt_t crt) {
    Datum out(false);
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out.value), "certificate export");
    return std::string(out.view());
}

// The text is only a view, so whatever owns it has to live until replaceInstallation returns.
struct NewFile {
    std::string path;
    std::string_view text; // the key's stays in GnuTLS's buffer, which is wiped
};

// Puts the files in place so that a crash at any moment leaves either the old installation, the
// new one, or one without data.dat, which the next "-installCert" completes afresh, but never a
// certificate beside a key that does not belong to it. Each file is written beside its old one
// as "<name>.new", new and private (0600 whatever mode an old one had), and flushed to disk;
// then data.dat goes, the others are renamed over the old ones, and data.dat, whose presence
// marks a finished installation, comes last.
bool replaceInstallation(const std::string& folder, const InstalledCertificate& result,
                         const std::vector<NewFile>& files) {
    // Logs the path concerned and yields false, so that a failing step can report and leave in one
    // statement.
    const auto fail = [](const char* what, const std::string& path) {
        logError(what, path.c_str());
        return false;
    };
    // Every new file is complete on disk before an old one is touched, so a failure in this loop
    // leaves the old installation as it was, apart from some "<name>.new" files.
    for (const NewFile& file : files) {
        const std::string fresh = file.path + ".new";
        // An interrupted run may have left this file behind. Usually there is none, so the result
        // does not matter.
        platform::removeFile(fresh);
        if (!platform::writePrivateFile(fresh, file.text) || !platform::flushToDisk(fresh))
            return fail("Install certificate: cannot write ", fresh);
    }
    platform::removeFile(result.chainFile);
    // The removal has to reach the disk before the first rename. Otherwise a crash could bring the
    // old chain back beside the new key.
    platform::flushToDisk(folder);
    // The renames follow the order of the list, so the caller must put the chain last. When an
    // earlier rename fails, the return comes before the chain's turn and data.dat stays absent.
    for (const NewFile& file : files)
        if (!platform::renameFile(file.path + ".new", file.path))
            return fail("Install certificate: cannot rename to ", file.path);
    platform::flushToDisk(folder);
    return true;
}

} // namespace

// Accepts exactly one PEM certificate that is a certification authority and signed by its own key.
// Each refusal returns nothing and puts the reason into problem; on success problem is left
// untouched.
std::optional<RootCertificate> readRootCertificate(std::string_view pemText, std::string& problem) {
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pemText.data())),
                        static_cast<unsigned>(pemText.size())};
    if (pemText.size() > rootFileLimit) {
        problem = "the file is larger than a certificate";
        return std::nullopt;
    }
    const int imported = gnutls_x509_crt_list_import2(&list, &count, &text, GNUTLS_X509_FMT_PEM, 0);
    if (imported < 0) {
        problem = std::string("not a certificate: ") + gnutls_strerror(imported);
        return std::nullopt;
    }
    // The import hands over an array of handles. Each handle gets its own owner here, and the
    // array itself is then freed separately.
    std::vector<Cert> certificates;
    for (unsigned i = 0; i < count; ++i)
        certificates.emplace_back(list[i]);
    gnutls_free(list);
    // A chain file with the service certificate and its root holds two certificates and is refused
    // here, as only a lone root is wanted.
    if (certificates.size() != 1) {
        problem = "the file holds " + std::to_string(certificates.size()) + " certificates";
        return std::nullopt;
    }
    gnutls_x509_crt_t crt = certificates.front().get();
    unsigned int critical = 0;
    // The call gives 1 for an authority, 0 for an ordinary certificate and a negative code when
    // the extension is absent or unreadable, so only 1 passes.
    if (gnutls_x509_crt_get_basic_constraints(crt, &critical, nullptr, nullptr) != 1) {
        problem = "not a certification authority";
        return std::nullopt;
    }
    // Its signature checked with its own key: a certificate in the list of trusted ones would
    // otherwise count as trusted for being there, whatever its bytes.
    unsigned int status = 0;
    // The issuer's name must match the subject's, and the signature must verify with the
    // certificate's own key. Time checks are off, so an expired root can still be read. The status
    // is looked at only once the verification has run, since a negative result leaves it without
    // meaning.
    if (gnutls_x509_crt_check_issuer(crt, crt) != 1 ||
        gnutls_x509_crt_verify(crt, &crt, 1,
                               GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DO_NOT_ALLOW_SAME,
                               &status) < 0 ||
        status != 0) {
        problem = "not a self-signed root";
        return std::nullopt;
    }
    try {
        RootCertificate root;
        // Exported again from the parsed certificate rather than copied from the input, so any
        // text around the PEM block is dropped.
        root.pem = pem(crt);
        std::array<unsigned char, 32> digest{};
        std::size_t size = digest.size();
        check(gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest.data(), &size),
              "fingerprint");
        root.fingerprint = bytesToHex(digest.data(), size);
        Constraints constraints = newConstraints();
        // A root without the extension makes the call return an error code, which gives false here
        // instead of failing the whole read. The critical flag is tested second because it is set
        // for this extension only when the call succeeds.
        root.loopbackOnly =
            gnutls_x509_crt_get_name_constraints(crt, constraints.get(), 0, &critical) == 0 &&
            critical != 0;
        return root;
    } catch (const std::exception& error) {
        problem = error.what();
        return std::nullopt;
    }
}

// Builds root, service certificate and key in memory first, and touches the folder only in
// replaceInstallation at the end, so a failed generation leaves an existing installation
// unchanged. Every failure is logged and returns nothing.
std::optional<InstalledCertificate> makeInstallationCertificate(const std::string& folder) {
    try {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch())
                .count();
        // An hour back, so that a clock slightly behind still accepts a fresh certificate.
        const std::int64_t notBefore = now - 3600;
        // 64 bits wide, so that the products below are too; in 32 bits, more than 24855 days of
        // seconds would overflow.
        const std::int64_t day = 24 * 3600;

        InstalledCertificate result;
        result.notBefore = notBefore;
        // Both ends count from notBefore, not from now. With now at 1000000, notBefore is 996400,
        // and a validity of one day would end at 1082800.
        result.notAfter = notBefore + serviceValidDays * day;
        result.rootNotAfter = notBefore + rootValidDays * day;

        Key rootKey = makeKey(GNUTLS_ECC_CURVE_SECP384R1);
        // Each installation's root has a name of its own, so that stores holding the roots of
        // several installations (other users, renewed ones) never mix them up.
        const std::string rootSubject =
            "CN=KORVENTAQuillar Local Root CA " + installationTag() + ",O=KORVENTAQuillar";
        Cert root =
            startCertificate(rootKey.get(), rootSubject.c_str(), notBefore, result.rootNotAfter);
        // The 1 makes it an authority, and -1 leaves the path length out of the extension.
        check(gnutls_x509_crt_set_basic_constraints(root.get(), 1, -1), "CA constraint");
        setLoopbackNameConstraints(root.get());
        check(gnutls_x509_crt_set_key_usage(root.get(), GNUTLS_KEY_DIGITAL_SIGNATURE |
                                                            GNUTLS_KEY_KEY_CERT_SIGN |
                                                            GNUTLS_KEY_CRL_SIGN),
              "root key usage");
        // The root signs itself. The signature covers all fields and extensions, so everything
        // above must be set before this call.
        check(gnutls_x509_crt_sign2(root.get(), root.get(), rootKey.get(), GNUTLS_DIG_SHA256, 0),
              "root signature");

        Key serviceKey = makeKey(GNUTLS_ECC_CURVE_SECP256R1);
        Cert service = startCertificate(serviceKey.get(), "CN=localhost,O=KORVENTAQuillar",
                                        notBefore, result.notAfter);
        check(gnutls_x509_crt_set_basic_constraints(service.get(), 0, -1), "end-entity constraint");
        check(gnutls_x509_crt_set_key_usage(service.get(), GNUTLS_KEY_DIGITAL_SIGNATURE),
              "service key usage");
        check(gnutls_x509_crt_set_key_purpose_oid(service.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
              "server authentication");
        // The same identifier the root carries as its subject key id, which lets a verifier match
        // the service certificate to its issuer.
        const auto rootId = keyId(root.get());
        check(gnutls_x509_crt_set_authority_key_id(service.get(), rootId.data(), rootId.size()),
              "authority key id");
        // Signing also copies the root's subject into the service certificate as its issuer, so
        // the root must have its final name by now.
        check(gnutls_x509_crt_sign2(service.get(), root.get(), rootKey.get(), GNUTLS_DIG_SHA256, 0),
              "service signature");
        rootKey.reset(); // the root signs nothing else, ever

        // Marked secret, so the exported key text is overwritten when this function ends, by
        // return or by exception.
        Datum keyPem(true);
        // The key is exported without a password, so its protection on disk rests on the private
        // mode of the file.
        check(gnutls_x509_privkey_export2_pkcs8(serviceKey.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                                GNUTLS_PKCS_PLAIN, &keyPem.value),
              "key export");
        serviceKey.reset();

        const std::string rootPem = pem(root.get());
        const std::string separator(1, platform::pathSeparator);
        result.chainFile = folder + separator + certificateFile;
        result.keyFile = folder + separator + keyFile;
        result.rootFile = folder + separator + rootCertificateFile;
        result.datesFile = folder + separator + certificateDatesFile;

        // Start and end of the service certificate in seconds since 1970, one per line, such as
        // 996400 and 1082800. The root's own end is not written here.
        const std::string dates =
            std::to_string(result.notBefore) + "\n" + std::to_string(result.notAfter) + "\n";
        // The chain stands last, as replaceInstallation needs, and holds the service certificate
        // before its issuer, the order TLS servers send them in. The joined text is a temporary
        // that lives until the whole condition is evaluated, long enough for the view that refers
        // to it.
        if (!replaceInstallation(folder, result,
                                 {{result.keyFile, keyPem.view()},
                                  {result.rootFile, rootPem},
                                  {result.datesFile, dates},
                                  {result.chainFile, pem(service.get()) + rootPem}}))
            return std::nullopt;
        return result;
    } catch (const std::exception& error) {
        logError("Install certificate: ", error.what());
        return std::nullopt;
    }
}

} // namespace quillar
