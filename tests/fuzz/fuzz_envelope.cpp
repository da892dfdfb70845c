// Envelopes: arbitrary cipher bytes must be refused or decrypted cleanly, and any text must
// come back unchanged from its own envelope.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "json/params.h"

namespace {

const std::uint8_t key[quillar::envelopeKeySize] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const std::uint8_t iv[quillar::envelopeIvSize] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                  8, 9, 10, 11, 12, 13, 14, 15};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quillar::decryptEnvelope(data, size, key, iv);

    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto cipher = quillar::encryptEnvelope(text.c_str(), key, iv);
    if (!cipher)
        __builtin_trap();
    const auto plain = quillar::decryptEnvelope(cipher->data(), cipher->size(), key, iv);
    if (!plain || *plain != std::string(text.c_str()))
        __builtin_trap();
    return 0;
}
