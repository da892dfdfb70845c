// The texts of the trust stores: database listings, PEM blocks and browser profile lists.
#include <gtest/gtest.h>

#include "platform/crypto/trust_lists.h"

using namespace quillar::platform;

namespace {

TEST(platformTrustLists, DatabaseNicknamesComeFromTheListingsEntries) {
    const char* listing = "\n"
                          "Certificate Nickname                                         Trust "
                          "Attributes\n"
                          "                                                             "
                          "SSL,S/MIME,JAR/XPI\n"
                          "\n"
                          "KORVENTAQuillar Local Root CA 0123456789abcdef               C,,  \n"
                          "my own                                                       u,u,u\r\n"
                          "Builtin Object Token:Some Root                               CT,C,C\n"
                          "untrusted                                                    ,,   \n"
                          "a line with no trust column\n"
                          "two,commas,but/slash                                         C,,\n";
    EXPECT_EQ(databaseNicknames(listing),
              (std::vector<std::string>{"KORVENTAQuillar Local Root CA 0123456789abcdef", "my own",
                                        "Builtin Object Token:Some Root", "untrusted",
                                        "two,commas,but/slash"}));
    EXPECT_TRUE(databaseNicknames("").empty());
    EXPECT_TRUE(databaseNicknames("C,,\n   C,,\n").empty());
}

TEST(platformTrustLists, CertificateBodiesIgnoreLineBreaksAndOtherBlocks) {
    const std::string text = "-----BEGIN CERTIFICATE-----\r\n"
                             "QUJD\r\n"
                             "REVG\r\n"
                             "-----END CERTIFICATE-----\r\n"
                             "-----BEGIN PRIVATE KEY-----\n"
                             "c2VjcmV0\n"
                             "-----END PRIVATE KEY-----\n"
                             "  -----BEGIN CERTIFICATE-----\n"
                             "QUJDREVG  \n"
                             "-----END CERTIFICATE-----\n"
                             "-----BEGIN CERTIFICATE-----\n"
                             "dHJ1bmNhdGVk\n";
    EXPECT_EQ(certificateBodies(text), (std::vector<std::string>{"QUJDREVG", "QUJDREVG"}));
    EXPECT_TRUE(
        certificateBodies("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n").empty());
}

TEST(platformTrustLists, ProfileFoldersStayBelowTheirIniUnlessAbsolute) {
    const std::string ini = "[Install4F96D1932A9F858E]\n"
                            "Default=install.default\n"
                            "\n"
                            "[Profile1]\r\n"
                            "Name=work\r\n"
                            "IsRelative=1\r\n"
                            "Path=Profiles/abc.work\r\n"
                            "\n"
                            "[Profile0]\n"
                            "Path = xyz.default\n"
                            "[Profile2]\n"
                            "IsRelative=0\n"
                            "Path=/elsewhere/profile\n"
                            "[Profile3]\n"
                            "Path=../../escape\n"
                            "[Profile4]\n"
                            "IsRelative=1\n"
                            "Path=/absolute/but/relative\n"
                            "[Profile5]\n"
                            "Name=no path\n"
                            "[General]\n"
                            "Path=not-a-profile\n"
                            "[Profile6]\n"
                            "Path=xyz.default\n";
    EXPECT_EQ(profileFolders(ini, "/home/u/.mozilla/firefox"),
              (std::vector<std::string>{"/elsewhere/profile",
                                        "/home/u/.mozilla/firefox/Profiles/abc.work",
                                        "/home/u/.mozilla/firefox/xyz.default"}));
    EXPECT_TRUE(profileFolders("", "/x").empty());
    EXPECT_TRUE(profileFolders("Path=orphan\n[Profile0\nPath=p\n", "/x").empty());
}

} // namespace
