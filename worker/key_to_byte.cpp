// "-KeyToByte": a key file as a byte-array text appended to Cert.h.
#include "key_to_byte.h"

#include <cstdio>
#include <string>

#include "log/log.h"
#include "platform/files/files.h"
#include "toolbox/files.h"
#include "toolbox/text.h"

namespace quillar::worker {

std::string keyArrayText(const std::string& bytes, bool rsa) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "0x%X", static_cast<unsigned char>(bytes[i]));
        text += i == 0 ? (rsa ? "byte RSAKey[] = { " : "byte ECKey[] = { ") : ", ";
        text += piece;
    }
    return text + "};";
}

void keyToByte(const std::string& commandLine) {
    logNormal("", "KeyToByte area");
    const std::string fileName =
        replaceAll(commandLine.c_str(), "-KeyToByte ", "").value_or(std::string());
    logNormal("FileName: ", fileName.c_str());
    const std::optional<std::int64_t> size = platform::fileSize(fileName);
    if (size && *size > static_cast<std::int64_t>(keyFileLimit)) {
        logError("Key file too large: ", std::to_string(*size).c_str());
        return;
    }
    // The reader gives nothing for an empty file; an empty key is still a key of no bytes.
    const std::optional<std::string> text =
        size == 0 ? std::optional<std::string>(std::string()) : readTextFile(fileName.c_str());
    if (!text)
        return;
    // The bytes as a C text would read them: up to the first zero byte.
    const std::string bytes(text->c_str());
    appendCertHeader(keyArrayText(bytes, fileName.find("_RSA.") != std::string::npos).c_str());
}

} // namespace quillar::worker
