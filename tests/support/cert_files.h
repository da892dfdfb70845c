// Reading the installation's files back in the worker's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gnutls/gnutls.h>

#include "platform/process/process.h"

namespace quillar::testing {

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the key belongs to the first certificate of the chain: the check the TLS engine makes
// when it loads the pair.
inline bool keyMatchesChain(const std::string& chainText, const std::string& keyText) {
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0)
        return false;
    gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(chainText.data())),
                         static_cast<unsigned int>(chainText.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyText.data())),
                       static_cast<unsigned int>(keyText.size())};
    const bool matches =
        gnutls_certificate_set_x509_key_mem(credentials, &chain, &key, GNUTLS_X509_FMT_PEM) >= 0;
    gnutls_certificate_free_credentials(credentials);
    return matches;
}

// A fresh folder removed with everything in it at the end of the test.
class TempFolder {
  public:
    explicit TempFolder(const std::string& tag) {
        path_ = std::filesystem::temp_directory_path() /
                (tag + "-" + std::to_string(platform::processId()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace quillar::testing
