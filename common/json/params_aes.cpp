// AES-256-CBC over whole blocks, through the TLS library's cipher interface.
#include "json/params.h"

#include <memory>
#include <type_traits>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace quillar {

namespace {

// Encrypts or decrypts the caller's buffer in place, opening a new GnuTLS handle for each call so
// that no chaining state carries over from one message to the next. Both directions go through
// openCipher, which checks the arguments and starts the handle, and CipherDeleter closes it on
// each return path.
struct CipherDeleter {
    void operator()(gnutls_cipher_hd_t handle) const noexcept { gnutls_cipher_deinit(handle); }
};
using CipherPtr = std::unique_ptr<std::remove_pointer_t<gnutls_cipher_hd_t>, CipherDeleter>;

int openCipher(CipherPtr& cipher, std::size_t length, const std::uint8_t* key,
               const std::uint8_t* iv) {
    // Only the pointers can be checked here: the caller must provide 32 readable bytes of key and
    // 16 of IV.
    if (length == 0 || length % aesBlockSize != 0 || key == nullptr || iv == nullptr)
        return GNUTLS_E_INVALID_REQUEST;
    // The library only reads through these pointers.
    gnutls_datum_t keyDatum{const_cast<std::uint8_t*>(key), envelopeKeySize};
    gnutls_datum_t ivDatum{const_cast<std::uint8_t*>(iv), envelopeIvSize};
    gnutls_cipher_hd_t handle = nullptr;
    const int status = gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_CBC, &keyDatum, &ivDatum);
    if (status < 0)
        return status;
    // Ownership passes only after a successful start; on failure cipher stays empty and the
    // deleter does not run.
    cipher.reset(handle);
    return 0;
}

} // namespace

int aes256CbcEncrypt(std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                     const std::uint8_t* iv) {
    CipherPtr cipher;
    const int status = openCipher(cipher, length, key, iv);
    if (status < 0 || data == nullptr)
        return status < 0 ? status : GNUTLS_E_INVALID_REQUEST;
    return gnutls_cipher_encrypt(cipher.get(), data, length);
}

int aes256CbcDecrypt(std::uint8_t* data, std::size_t length, const std::uint8_t* key,
                     const std::uint8_t* iv) {
    CipherPtr cipher;
    const int status = openCipher(cipher, length, key, iv);
    if (status < 0 || data == nullptr)
        return status < 0 ? status : GNUTLS_E_INVALID_REQUEST;
    return gnutls_cipher_decrypt(cipher.get(), data, length);
}

} // namespace quillar
