// The listeners' TLS material: the certificate text, the private key text and the priorities.
#pragma once

#include <optional>
#include <string>

namespace quillar::service {

// GnuTLS's normal set without SHA-1 (MACs and signatures), with exactly TLS 1.2 and TLS 1.3.
std::string buildPriorityText();

// Reads the certificate file of the copy path ("Cert filepath: " line, then the joined text).
// Nothing when the file cannot be read.
std::optional<std::string> readCertificate(const std::string& copyPath);

// The key text of the installation, in locked memory, until the owner goes: then it is
// overwritten with random bytes by TavoWhiteBoxResultFinal.
class KeyText {
  public:
    KeyText() = default;
    explicit KeyText(char* text) noexcept : text_(text) {}
    ~KeyText();
    KeyText(KeyText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    KeyText& operator=(KeyText&& other) noexcept;
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;

    const char* get() const noexcept { return text_; }
    explicit operator bool() const noexcept { return text_ != nullptr; }
    void wipe() noexcept;

  private:
    char* text_ = nullptr;
};

// The installation's key from the copy path's key file; empty when it cannot be produced (the
// reason is logged).
KeyText getKey(const std::string& copyPath);

} // namespace quillar::service

// The key-protection entry points, exported by the service program. The producer reads the
// key file into locked memory and keeps the process non-dumpable while the text exists; null
// (with a log line) when the file is missing, unreadable, or readable by anyone but the user.
// The wipe overwrites the text with random bytes, sets the pointer to null and gives the
// memory back. One key text exists at a time; a producer call while one exists gives null.
#ifdef _WIN32
#define QUILLAR_SERVICE_EXPORT __declspec(dllexport)
#else
#define QUILLAR_SERVICE_EXPORT __attribute__((visibility("default")))
#endif
extern "C" {
QUILLAR_SERVICE_EXPORT char* getTavoWhiteboxResult(const char* keyPath);
QUILLAR_SERVICE_EXPORT void TavoWhiteBoxResultFinal(char** keyText);
}
