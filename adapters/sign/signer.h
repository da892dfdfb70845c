// One page session's signing: its origin and consent, its logins to tokens, and the functions
// a page calls. Each session loads its own copy of the adapter, so each has one Signer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hash_algorithm.h"
#include "platform/ipc/lock_file.h"
#include "secure_pin.h"
#include "tokens.h"

namespace quillar::sign {

// What a page sends, already taken out of the request.
struct SignRequest {
    std::string_view certificateId;
    std::string_view hashes;        // SignHash: Base64 values separated by ","
    std::string_view data;          // SignData: Base64
    std::string_view hashAlgorithm; // empty: SHA-256
    std::string_view padding;       // empty: PKCS1
    std::string_view detached;      // empty: "true"
    std::string_view challenge;     // Authenticate: the site's nonce, as the page got it
};

// What a call uses a key for: it decides which certificates it may use and what the PIN dialog
// tells the person.
enum class KeyUse { signing, authentication };

// The batch and data limits: a request beyond them is refused before anything is decoded.
inline constexpr std::size_t maxHashesPerBatch = 1000;
inline constexpr std::size_t maxDataBase64Bytes = 64 * 1024 * 1024;
// A login holds for the page's session until this long without a signature.
inline constexpr std::chrono::minutes loginIdleLimit{5};
// WaitForTokenChange: the longest wait a page may ask for, and how often the tokens are looked
// at meanwhile.
inline constexpr int maxTokenWaitSeconds = 120;
inline constexpr std::chrono::milliseconds tokenLookInterval{250};
// How long a call waits for a token's login lock (see Signer::Login) before it gives up
// (61314): other pages hold it for a signature or a login, a login at a PIN pad included.
inline constexpr std::chrono::minutes loginLockWait{2};

class Signer {
  public:
    Signer();
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    void unlock(std::string origin);
    // Each answers the page's "result": the answer text, or a result code in decimal.
    std::string getCertificates();
    std::string signHash(const SignRequest& request);
    std::string signData(const SignRequest& request);
    // A login token for the page's origin (docs/authentication.md): the JSON text.
    std::string authenticate(const SignRequest& request);
    // Waits up to `timeout` seconds (a whole number from 1 to maxTokenWaitSeconds) for a token
    // to come or go: "inserted", "removed" or "timeout". A cancel (cancelWait) ends it early.
    std::string waitForTokenChange(std::string_view timeout);
    // From any thread, at once: the running wait ends, answering ResultCode::waitCancelled.
    void cancelWait();
    // At the start of each call: a cancel that came for an earlier call is forgotten.
    void beginCall();
    // Logs out of nothing another session uses: this session's own token sessions are closed
    // (a token's login ends with its last session) and its modules finalised.
    void release();

  private:
    // A key found and checked once, kept while the login holds.
    struct KeyFacts {
        ck_object_handle_t handle = 0;
        unsigned long keyType = 0;
        bool alwaysAuthenticate = false;
        Bytes certificate;
        std::string subject; // as a person reads it (readableName)
        bool forSigning = true;
        bool forAuthentication = false;
    };
    // This session's login to one token: its session stays open while the login holds.
    // PKCS#11 logs the whole process in, and every page's copy of the adapter lives in the
    // service's one process: one page's logout and new login change the login of all and take
    // the handles of their private keys. So each page looks at the login and uses it while it
    // holds the token's login lock, a file beside the dialogs' lock; never while a dialog is
    // open.
    struct Login {
        Token token;
        TokenSession session;
        std::chrono::steady_clock::time_point lastSignature;
        bool pinGiven = false;
        std::map<Bytes, KeyFacts> keys;           // by CKA_ID
        std::unique_ptr<platform::LockFile> lock; // null when the file cannot be opened
    };
    struct Key : KeyFacts {
        Login* login = nullptr;
        Bytes objectId; // CKA_ID
        KeyUse use = KeyUse::signing;
    };
    int requireConsent();
    Modules& modules();
    int findKey(std::string_view certificateId, Key& key);
    // The key ready to sign: found, its certificate fit for key.use, logged in, its facts read
    // (kept for the next calls).
    int prepareKey(std::string_view certificateId, Key& key);
    static int checkUse(const Key& key);
    int logIn(Key& key);
    int findPrivateKey(Key& key);
    int askPin(const Login& login, const std::string& subject, KeyUse use, ck_flags_t flags,
               SecurePin& pin);
    int askEachUsePin(const Key& key, bool pinPad, SecurePin& pin);
    int sign(std::string_view certificateId, Key& key, HashAlgorithm algorithm, bool pss,
             std::span<const unsigned char> digest, const SecurePin* contextPin, Bytes& signature);
    int signDigest(const Key& key, HashAlgorithm algorithm, bool pss,
                   std::span<const unsigned char> digest, const SecurePin* contextPin,
                   Bytes& signature);
    void forgetLogin(const std::string& serial);
    void restartModulesWithoutLogin();
    void watchIdleLogins();
    void stopWatch();

    std::mutex mutex_; // the page's calls and the idle watch
    std::string origin_;
    bool approvedForSession_ = false;
    std::unique_ptr<Modules> modules_;
    std::map<std::string, Login> logins_; // by token serial
    std::condition_variable wake_;
    bool stopping_ = false;
    bool watching_ = false;
    std::thread watch_;
    // The cancel of a wait: its own lock, never held with mutex_, so that it comes at once.
    std::mutex cancelLock_;
    std::condition_variable cancelled_;
    bool cancelRequested_ = false;
};

} // namespace quillar::sign
