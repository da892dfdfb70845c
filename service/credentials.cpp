// The listeners' TLS material and the key-protection entry points.
#include "credentials.h"

#include <memory>
#include <mutex>

#include "log/log.h"
#include "platform/crypto/secure_memory.h"
#include "platform/files/folders.h"
#include "program/installation.h"
#include "toolbox/files.h"

namespace quillar::service {

namespace {

// A PEM key of any curve or RSA size the engine takes fits easily.
constexpr std::size_t maxKeyFileSize = 64 * 1024;

// Guards keyBlock in both entry points below. Code that reads the text through a KeyText doesn't
// take it.
std::mutex keyMutex;
// Sole owner of the key text. Callers get a bare pointer into it, and a non-null block means a key
// is in use.
std::unique_ptr<platform::SecureBlock> keyBlock;

} // namespace

std::string buildPriorityText() {
    // Without SHA-1 as a MAC and as a signature hash.
    std::string text = "NORMAL:!VERS-TLS-ALL:!SHA1:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1";
    // Versions are added back after the removal of all of them, as the string is applied from left
    // to right.
    text += ":+VERS-TLS1.2";
    text += ":+VERS-TLS1.3";
    return text;
}

std::optional<std::string> readCertificate(const std::string& copyPath) {
    const std::string path = copyPath + platform::pathSeparator + certificateFile;
    logNormal("Cert filepath: ", path.c_str());
    bool ok = false;
    std::string text = readCertText(path.c_str(), ok);
    // The flag decides, not the text: an empty text with ok set is still returned.
    if (!ok)
        return std::nullopt;
    return text;
}

KeyText::~KeyText() {
    wipe();
}

// In key = getKey(path) the right side runs first, so a key still held makes getKey give an empty
// one and this then wipes the old. Call wipe() before getting a new key.
KeyText& KeyText::operator=(KeyText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.text_ = nullptr;
    }
    return *this;
}

// The final call nulls text_, so a second wipe, or the destructor after one, does nothing.
void KeyText::wipe() noexcept {
    if (text_ != nullptr)
        TavoWhiteBoxResultFinal(&text_);
}

KeyText getKey(const std::string& copyPath) {
    const std::string path = copyPath + platform::pathSeparator + keyFile;
    return KeyText(getTavoWhiteboxResult(path.c_str()));
}

} // namespace quillar::service

using namespace quillar;

extern "C" char* getTavoWhiteboxResult(const char* keyPath) {
    if (keyPath == nullptr) {
        QUILLAR_LOG_NULL("keyPath");
        return nullptr;
    }
    platform::PrivateRead read = platform::readPrivateFile(keyPath, service::maxKeyFileSize);
    if (read.status != platform::PrivateReadStatus::ok) {
        logError("Key file refused: ", platform::privateReadText(read.status));
        return nullptr;
    }
    if (read.length == 0) {
        logError("Key file refused: ", "empty");
        return nullptr;
    }
    // Only a warning: the key is still handed out.
    if (!read.block->locked())
        logWarning("Key memory: ", "not locked");
    std::lock_guard lock(service::keyMutex);
    if (service::keyBlock) {
        logError("Key text: ", "already in use");
        return nullptr;
    }
    // The block stays here, so the returned pointer must go back through TavoWhiteBoxResultFinal
    // and never to free or delete.
    service::keyBlock = std::move(read.block);
    return service::keyBlock->data();
}

extern "C" void TavoWhiteBoxResultFinal(char** keyText) {
    if (keyText == nullptr) {
        QUILLAR_LOG_NULL("keyText");
        return;
    }
    std::lock_guard lock(service::keyMutex);
    // A pointer that isn't the current text wipes nothing, yet is still set to null.
    if (service::keyBlock && *keyText == service::keyBlock->data()) {
        service::keyBlock->wipe();
        service::keyBlock.reset();
    }
    *keyText = nullptr;
}
