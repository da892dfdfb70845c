// The developer's converter from a key file to a C byte-array text.
#pragma once

#include <string>

namespace quillar::worker {

// Key files are small; a larger file is refused rather than read.
inline constexpr std::size_t keyFileLimit = 64 * 1024;

// The text for the key's bytes: "byte RSAKey[] = { 0x.." for a name holding "_RSA.", else
// "byte ECKey[] = { 0x..", the bytes as ", 0x%X", then "};" ("};" alone for no bytes).
std::string keyArrayText(const std::string& bytes, bool rsa);

// "-KeyToByte <file>": appends the text for the file's bytes (up to its first zero byte) to
// "Cert.h" in the current folder.
void keyToByte(const std::string& commandLine);

} // namespace quillar::worker
