// The installation's certificates read back and verified with GnuTLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "cert_files.h"
#include "certificate.h"
#include "program/installation.h"

namespace quillar {
namespace {

namespace fs = std::filesystem;

struct CertList {
    gnutls_x509_crt_t* certs = nullptr;
    unsigned int count = 0;
    ~CertList() {
        for (unsigned int i = 0; i < count; ++i)
            gnutls_x509_crt_deinit(certs[i]);
        gnutls_free(certs);
    }
};

void importPem(const std::string& text, CertList& list) {
    gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned int>(text.size())};
    ASSERT_GE(gnutls_x509_crt_list_import2(&list.certs, &list.count, &data, GNUTLS_X509_FMT_PEM, 0),
              0);
}

gnutls_ecc_curve_t curveOf(gnutls_x509_crt_t crt) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0)
        return GNUTLS_ECC_CURVE_INVALID;
    gnutls_free(x.data);
    gnutls_free(y.data);
    return curve;
}

std::vector<std::string> altNames(gnutls_x509_crt_t crt) {
    std::vector<std::string> names;
    for (unsigned int i = 0;; ++i) {
        char name[64];
        std::size_t size = sizeof name;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, nullptr);
        if (type < 0)
            return names;
        if (type == GNUTLS_SAN_IPADDRESS && size == 4)
            names.push_back(std::to_string(static_cast<unsigned char>(name[0])) + "." +
                            std::to_string(static_cast<unsigned char>(name[3])));
        else
            names.emplace_back(name, size);
    }
}

std::string keyIdText(int (*get)(gnutls_x509_crt_t, void*, std::size_t*, unsigned int*),
                      gnutls_x509_crt_t crt) {
    unsigned char id[64];
    std::size_t size = sizeof id;
    unsigned int critical = 0;
    if (get(crt, id, &size, &critical) < 0)
        return "";
    return std::string(reinterpret_cast<char*>(id), size);
}

class InstallationCertificate : public ::testing::Test {
  protected:
    void SetUp() override {
        made = makeInstallationCertificate(folder.path().string());
        ASSERT_TRUE(made.has_value());
        importPem(testing::readAll(made->chainFile), chain);
        ASSERT_EQ(chain.count, 2u);
        service = chain.certs[0];
        root = chain.certs[1];
    }
    testing::TempFolder folder{"quillar-cert"};
    std::optional<InstalledCertificate> made;
    CertList chain;
    gnutls_x509_crt_t service = nullptr;
    gnutls_x509_crt_t root = nullptr;
};

TEST_F(InstallationCertificate, RootProperties) {
    CertList alone;
    importPem(testing::readAll(made->rootFile), alone);
    ASSERT_EQ(alone.count, 1u);
    EXPECT_TRUE(gnutls_x509_crt_equals(alone.certs[0], root));

    EXPECT_EQ(curveOf(root), GNUTLS_ECC_CURVE_SECP384R1);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(root), GNUTLS_SIGN_ECDSA_SHA256);
    unsigned int critical = 0, ca = 0;
    int pathLength = 0;
    ASSERT_GE(gnutls_x509_crt_get_basic_constraints(root, &critical, &ca, &pathLength), 0);
    EXPECT_TRUE(critical);
    EXPECT_TRUE(ca);
    unsigned int usage = 0;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(root, &usage, &critical), 0);
    EXPECT_TRUE(critical);
    EXPECT_EQ(usage, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN | GNUTLS_KEY_DIGITAL_SIGNATURE);
    EXPECT_EQ(altNames(root), (std::vector<std::string>{"localhost", "127.1"}));
    EXPECT_FALSE(keyIdText(gnutls_x509_crt_get_subject_key_id, root).empty());
    char subject[256];
    std::size_t size = sizeof subject;
    ASSERT_GE(gnutls_x509_crt_get_dn(root, subject, &size), 0);
    EXPECT_NE(std::string(subject).find("KORVENTAQuillar"), std::string::npos);
    const std::time_t years =
        gnutls_x509_crt_get_expiration_time(root) - gnutls_x509_crt_get_activation_time(root);
    EXPECT_NEAR(static_cast<double>(years) / (365.25 * 86400), 20.0, 0.05);
    unsigned int status = 1;
    ASSERT_GE(gnutls_x509_crt_verify(root, &root, 1, 0, &status), 0);
    EXPECT_EQ(status, 0u);
}

TEST_F(InstallationCertificate, ServiceCertificateIssuedByRoot) {
    unsigned int status = 1;
    ASSERT_GE(gnutls_x509_crt_verify(service, &root, 1, 0, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(gnutls_x509_crt_check_hostname(service, "localhost"));
    EXPECT_TRUE(gnutls_x509_crt_check_hostname(service, "127.0.0.1"));
    EXPECT_FALSE(gnutls_x509_crt_check_hostname(service, "pages.example"));
    EXPECT_EQ(curveOf(service), GNUTLS_ECC_CURVE_SECP256R1);

    char purpose[64];
    std::size_t size = sizeof purpose;
    ASSERT_GE(gnutls_x509_crt_get_key_purpose_oid(service, 0, purpose, &size, nullptr), 0);
    EXPECT_STREQ(purpose, GNUTLS_KP_TLS_WWW_SERVER);
    unsigned int usage = 0, critical = 0, ca = 1;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(service, &usage, &critical), 0);
    EXPECT_EQ(usage, GNUTLS_KEY_DIGITAL_SIGNATURE);
    EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(service, &critical, &ca, nullptr), 0);
    EXPECT_FALSE(ca);
    EXPECT_EQ(keyIdText(gnutls_x509_crt_get_authority_key_id, service),
              keyIdText(gnutls_x509_crt_get_subject_key_id, root));

    EXPECT_EQ(testing::readAll(made->datesFile),
              std::to_string(gnutls_x509_crt_get_activation_time(service)) + "\n" +
                  std::to_string(gnutls_x509_crt_get_expiration_time(service)) + "\n");
    EXPECT_EQ(made->notAfter, gnutls_x509_crt_get_expiration_time(service));
    EXPECT_LE(made->notBefore, std::time(nullptr));
}

TEST_F(InstallationCertificate, KeyFileIsPrivateAndMatchesCertificate) {
    EXPECT_EQ(fs::status(made->keyFile).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string keyText = testing::readAll(made->keyFile);
    EXPECT_TRUE(testing::keyMatchesChain(testing::readAll(made->chainFile), keyText));

    // Only the four files: the root's private key is written nowhere.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{certificateDatesFile, certificateFile, keyFile,
                                               rootCertificateFile}));
    EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(testing::readAll(made->chainFile).find("PRIVATE"), std::string::npos);
}

// The root vouches for the loopback names alone: a service certificate for any other name would
// fail under it, even if its key were ever recovered.
TEST_F(InstallationCertificate, NameConstraintsAllowOnlyLoopbackNames) {
    gnutls_x509_name_constraints_t constraints = nullptr;
    ASSERT_EQ(gnutls_x509_name_constraints_init(&constraints), 0);
    unsigned int critical = 0;
    ASSERT_EQ(gnutls_x509_crt_get_name_constraints(root, constraints, 0, &critical), 0);
    EXPECT_TRUE(critical);
    const auto allows = [&](gnutls_x509_subject_alt_name_t type, std::string name) {
        gnutls_datum_t datum{reinterpret_cast<unsigned char*>(name.data()),
                             static_cast<unsigned int>(name.size())};
        return gnutls_x509_name_constraints_check(constraints, type, &datum) != 0;
    };
    const std::string v6Loopback("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
    const std::string v6Other("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\1", 16);
    EXPECT_TRUE(allows(GNUTLS_SAN_DNSNAME, "localhost"));
    EXPECT_FALSE(allows(GNUTLS_SAN_DNSNAME, "pages.example"));
    EXPECT_FALSE(allows(GNUTLS_SAN_DNSNAME, "localhost.example"));
    EXPECT_TRUE(allows(GNUTLS_SAN_IPADDRESS, std::string("\x7f\0\0\1", 4)));
    EXPECT_TRUE(allows(GNUTLS_SAN_IPADDRESS, std::string("\x7f\x05\x06\x07", 4)));
    EXPECT_FALSE(allows(GNUTLS_SAN_IPADDRESS, std::string("\x0a\0\0\1", 4)));
    EXPECT_TRUE(allows(GNUTLS_SAN_IPADDRESS, v6Loopback));
    EXPECT_FALSE(allows(GNUTLS_SAN_IPADDRESS, v6Other));
    gnutls_x509_name_constraints_deinit(constraints);

    // The service certificate's own names pass the constraints.
    unsigned int status = 1;
    ASSERT_GE(gnutls_x509_crt_verify(service, &root, 1, 0, &status), 0);
    EXPECT_EQ(status, 0u);
}

// Every installation's root has a name of its own, so stores never mix two roots up.
TEST_F(InstallationCertificate, EachRootHasItsOwnSubject) {
    testing::TempFolder other{"quillar-cert-other"};
    const auto second = makeInstallationCertificate(other.path().string());
    ASSERT_TRUE(second.has_value());
    std::string problem;
    const auto first = readRootCertificate(testing::readAll(made->rootFile), problem);
    const auto again = readRootCertificate(testing::readAll(second->rootFile), problem);
    ASSERT_TRUE(first && again) << problem;
    CertList secondRoot;
    importPem(again->pem, secondRoot);
    ASSERT_EQ(secondRoot.count, 1u);
    char a[256], b[256];
    std::size_t aSize = sizeof a, bSize = sizeof b;
    ASSERT_GE(gnutls_x509_crt_get_dn(root, a, &aSize), 0);
    ASSERT_GE(gnutls_x509_crt_get_dn(secondRoot.certs[0], b, &bSize), 0);
    EXPECT_STRNE(a, b);
    EXPECT_NE(first->fingerprint, again->fingerprint);
}

TEST_F(InstallationCertificate, RootFilesAreCheckedBeforeUse) {
    const std::string rootPem = testing::readAll(made->rootFile);
    std::string problem;
    const auto read = readRootCertificate(rootPem, problem);
    ASSERT_TRUE(read.has_value()) << problem;
    EXPECT_TRUE(read->loopbackOnly);
    ASSERT_EQ(read->fingerprint.size(), 64u);
    unsigned char digest[32];
    std::size_t size = sizeof digest;
    ASSERT_EQ(gnutls_x509_crt_get_fingerprint(root, GNUTLS_DIG_SHA256, digest, &size), 0);
    char hex[65];
    for (std::size_t i = 0; i < size; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(read->fingerprint, hex);

    const std::string chainPem = testing::readAll(made->chainFile);
    const std::string servicePem = chainPem.substr(0, chainPem.find("-----BEGIN", 10));
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"no certificate", "hello\n"},
        {"truncated", rootPem.substr(0, rootPem.size() / 2)},
        {"base64 damaged",
         [&] {
             std::string damaged = rootPem;
             std::size_t at = damaged.size() / 2;
             while (damaged[at] == '\n')
                 ++at;
             damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
             return damaged;
         }()},
        {"end-entity certificate", servicePem},
        {"two certificates", chainPem},
        {"too large", rootPem + std::string(rootFileLimit, '\n')},
    };
    for (const auto& input : refused) {
        problem.clear();
        EXPECT_FALSE(readRootCertificate(input.text, problem).has_value()) << input.what;
        EXPECT_FALSE(problem.empty()) << input.what;
    }
}

TEST(InstallationCertificateFolder, MissingFolderFails) {
    EXPECT_FALSE(makeInstallationCertificate("/nonexistent-quillar-folder/sub").has_value());
}

} // namespace
} // namespace quillar
