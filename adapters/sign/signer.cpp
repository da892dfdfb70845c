#include "signer.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <gnutls/x509.h>

#include "authentication.h"
#include "base/ascii.h"
#include "base/result_code.h"
#include "certificate_info.h"
#include "cms.h"
#include "consent.h"
#include "pinentry.h"
#include "platform/files/folders.h"
#include "toolbox/encoding.h"

namespace quillar::sign {

namespace {

using Clock = std::chrono::steady_clock;

std::string codeText(int code) {
    return std::to_string(code);
}

std::string hex(std::span<const unsigned char> bytes) {
    return bytesToHex(bytes.data(), bytes.size());
}

// The id's halves: hexadecimal, at most 256 bytes each.
std::optional<Bytes> fromHex(std::string_view text) {
    if (text.empty() || text.size() > 512)
        return std::nullopt;
    return strictHexToBytes(text);
}

// A certificate's id: the token's serial number and the object's CKA_ID, both in hexadecimal,
// so that it names the same certificate across calls and restarts.
std::string certificateId(const std::string& serial, std::span<const unsigned char> objectId) {
    return hex({reinterpret_cast<const unsigned char*>(serial.data()), serial.size()}) + ":" +
           hex(objectId);
}

struct IdParts {
    std::string serial;
    Bytes objectId;
};

std::optional<IdParts> parseCertificateId(std::string_view id) {
    const std::size_t colon = id.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto serial = fromHex(id.substr(0, colon));
    auto objectId = fromHex(id.substr(colon + 1));
    if (!serial || !objectId)
        return std::nullopt;
    return IdParts{std::string(serial->begin(), serial->end()), std::move(*objectId)};
}

std::filesystem::path dataFolder() {
    if (const char* data = std::getenv("QUILLAR_DATA_DIR"); data != nullptr && *data != '\0')
        return data;
    if (const char* dataHome = std::getenv("XDG_DATA_HOME");
        dataHome != nullptr && *dataHome == '/')
        return std::filesystem::path(dataHome) / "KORVENTAQuillar";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".local/share/KORVENTAQuillar";
}

constexpr const char* consentFileName = "SignApprovedOrigins.txt";

// A kept key whose handle the token no longer knows, or whose login is gone: found anew, and
// the signature tried again.
constexpr int staleKey = -100;

// The token's login lock (see Signer::Login): one file per token serial in the private folder
// of the user's inter-process facilities, where the dialogs' lock is.
std::unique_ptr<platform::LockFile> openLoginLock(const std::string& serial) {
    const std::string folder = platform::ipcBasePath();
    if (folder.empty())
        return nullptr;
    return platform::openLockFile(
        folder + "/sign-login-" +
        hex({reinterpret_cast<const unsigned char*>(serial.data()), serial.size()}) + ".lock");
}

// The login lock held until this goes (or is let go early); false when it could not be had.
class LoginHeld {
  public:
    explicit LoginHeld(platform::LockFile* lock)
        : lock_(lock != nullptr && lock->lock(loginLockWait) ? lock : nullptr) {}
    ~LoginHeld() { letGo(); }
    LoginHeld(const LoginHeld&) = delete;
    LoginHeld& operator=(const LoginHeld&) = delete;

    explicit operator bool() const { return lock_ != nullptr; }
    void letGo() {
        if (lock_ != nullptr)
            std::exchange(lock_, nullptr)->unlock();
    }

  private:
    platform::LockFile* lock_;
};

// Whether the token is still in its slot after a signature failed. A card pulled out a moment
// ago may fail it with a general error before its reader's driver has told the module (pcscd
// looks at its readers a few times a second): after such an error the slot is looked at again
// for up to a second before the failure counts as the token's own.
bool tokenInSlotAfterFailure(const Token& token, int failed) {
    const auto until = Clock::now() + (failed == ResultCode::tokenError
                                           ? std::chrono::milliseconds(1000)
                                           : std::chrono::milliseconds(0));
    for (;;) {
        if (!tokenInSlot(token))
            return false;
        if (Clock::now() >= until)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool removedToken(ck_rv_t rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_SLOT_ID_INVALID || rv == CKR_TOKEN_NOT_RECOGNIZED ||
           rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

int signingFailure(ck_rv_t rv) {
    if (removedToken(rv))
        return ResultCode::tokenRemoved;
    switch (rv) {
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_SIZE_RANGE:
    case CKR_DATA_LEN_RANGE:
        return ResultCode::algorithmNotSupported;
    case CKR_PIN_INCORRECT:
        return ResultCode::wrongPin;
    case CKR_PIN_LOCKED:
        return ResultCode::pinLocked;
    case CKR_FUNCTION_CANCELED:
        return ResultCode::pinCancelled;
    default:
        return ResultCode::tokenError;
    }
}

int wrongPinCode(ck_flags_t flags) {
    if (flags & CKF_USER_PIN_LOCKED)
        return ResultCode::pinLocked;
    if (flags & CKF_USER_PIN_FINAL_TRY)
        return ResultCode::wrongPinFinalTry;
    if (flags & CKF_USER_PIN_COUNT_LOW)
        return ResultCode::wrongPinFewTriesLeft;
    return ResultCode::wrongPin;
}

bool loggedInState(ck_state_t state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

struct CertificateDeleter {
    void operator()(gnutls_x509_crt_t certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using CertificatePtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertificateDeleter>;

CertificatePtr importCertificate(std::span<const unsigned char> der) {
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) != GNUTLS_E_SUCCESS)
        return nullptr;
    CertificatePtr owner(certificate);
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                               static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS)
        return nullptr;
    return owner;
}

// The certificates on the token that issued the signer's, up to its root, in chain order.
std::vector<Bytes> issuerChain(std::span<const unsigned char> signer, std::vector<Bytes> onToken) {
    std::vector<Bytes> chain;
    CertificatePtr current = importCertificate(signer);
    for (int depth = 0; current && depth < 8; ++depth) {
        if (gnutls_x509_crt_check_issuer(current.get(), current.get()) != 0)
            break; // self-signed: the chain is complete
        bool found = false;
        for (Bytes& candidate : onToken) {
            CertificatePtr issuer = candidate.empty() ? nullptr : importCertificate(candidate);
            if (issuer && gnutls_x509_crt_check_issuer(current.get(), issuer.get()) != 0) {
                chain.push_back(std::move(candidate));
                candidate.clear();
                current = std::move(issuer);
                found = true;
                break;
            }
        }
        if (!found)
            break;
    }
    return chain;
}

} // namespace

Signer::Signer() = default;

Signer::~Signer() {
    release();
}

void Signer::unlock(std::string origin) {
    std::lock_guard lock(mutex_);
    origin_ = std::move(origin);
    approvedForSession_ = false;
}

Modules& Signer::modules() {
    if (!modules_)
        modules_ = std::make_unique<Modules>();
    return *modules_;
}

int Signer::requireConsent() {
    if (approvedForSession_)
        return ResultCode::success;
    if (origin_.empty())
        return ResultCode::originNotApproved;
    ConsentList list(dataFolder() / consentFileName);
    const ConsentLookup known = list.lookup(origin_);
    if (known.state == ConsentState::unusable)
        return ResultCode::consentListUnusable;
    if (known.state == ConsentState::approved) {
        approvedForSession_ = true;
        return ResultCode::success;
    }
    const ConsentAnswer answer = askConsent(origin_);
    if (answer.outcome == DialogOutcome::failed)
        return ResultCode::dialogFailed;
    if (answer.outcome != DialogOutcome::accepted || answer.choice == ConsentChoice::deny)
        return ResultCode::originNotApproved;
    if (answer.choice == ConsentChoice::always) {
        // The list may fail to take it; the user's "allow" still holds for this session.
        std::string problem;
        list.add(origin_, problem);
    }
    approvedForSession_ = true;
    return ResultCode::success;
}

std::string Signer::getCertificates() {
    std::lock_guard lock(mutex_);
    if (const int code = requireConsent(); code != ResultCode::success)
        return codeText(code);
    std::string answer = "[";
    for (const Token& token : presentTokens(modules())) {
        std::optional<TokenSession> own;
        const TokenSession* session = nullptr;
        auto login = logins_.find(token.serial);
        if (login != logins_.end() && login->second.token.module != token.module)
            login = logins_.end();
        if (login != logins_.end()) {
            // A token pulled out and put back closed every session with it, the login's too:
            // that login is over, and the search needs a session of its own.
            ck_state_t state = 0;
            if (login->second.token.slot != token.slot ||
                login->second.session.state(state) != CKR_OK) {
                forgetLogin(token.serial);
                login = logins_.end();
            }
        }
        if (login != logins_.end())
            session = &login->second.session;
        else {
            ck_rv_t rv = CKR_OK;
            own = TokenSession::open(token, rv);
            if (!own)
                continue;
            session = &*own;
        }
        for (const KeyCertificate& found : certificatesWithKeys(*session)) {
            std::string problem;
            const auto facts = describeCertificate(found.der, problem);
            if (!facts)
                continue;
            if (answer.size() > 1)
                answer += ",";
            answer += certificateJson(*facts, certificateId(token.serial, found.objectId),
                                      token.label, found.der);
        }
    }
    return answer + "]";
}

void Signer::forgetLogin(const std::string& serial) {
    logins_.erase(serial);
}

int Signer::findKey(std::string_view id, Key& key) {
    const auto parts = parseCertificateId(id);
    if (!parts)
        return ResultCode::malformedInput;
    // The login's session first; when it no longer finds the certificate (its token may have
    // been pulled out and put back), the token is looked for anew among those present.
    for (int pass = 0; pass < 2; ++pass) {
        auto login = logins_.find(parts->serial);
        const bool fresh = login == logins_.end();
        if (fresh) {
            std::vector<Token> tokens = presentTokens(modules());
            const auto inserted = [&] {
                for (const Token& present : tokens)
                    if (present.serial == parts->serial)
                        return &present;
                return static_cast<const Token*>(nullptr);
            };
            // Some modules find a token put back only when they start again: this session's
            // instances of them start again when it holds no other login to lose.
            if (inserted() == nullptr && logins_.empty()) {
                modules_.reset();
                tokens = presentTokens(modules());
            }
            const Token* token = inserted();
            if (token == nullptr)
                return ResultCode::tokenRemoved;
            ck_rv_t rv = CKR_OK;
            auto session = TokenSession::open(*token, rv);
            if (!session)
                return signingFailure(rv);
            login = logins_
                        .emplace(parts->serial, Login{*token,
                                                      std::move(*session),
                                                      Clock::now(),
                                                      false,
                                                      {},
                                                      openLoginLock(parts->serial)})
                        .first;
        }
        const TokenSession& session = login->second.session;
        const auto certificate = objectWithId(session, CKO_CERTIFICATE, parts->objectId);
        std::optional<Bytes> der =
            certificate ? attributeBytes(session, *certificate, CKA_VALUE) : std::nullopt;
        if (!der || der->empty()) {
            forgetLogin(parts->serial);
            if (fresh)
                return ResultCode::noSuchCertificate;
            continue;
        }
        std::string problem;
        const auto facts = describeCertificate(*der, problem);
        key.login = &login->second;
        key.certificate = std::move(*der);
        key.subject = facts ? readableName(*facts) : "";
        key.forSigning = !facts || forSigning(*facts);
        key.forAuthentication = facts && forAuthentication(*facts);
        return ResultCode::success;
    }
    return ResultCode::noSuchCertificate;
}

int Signer::prepareKey(std::string_view id, Key& key) {
    const auto parts = parseCertificateId(id);
    if (!parts)
        return ResultCode::malformedInput;
    key.login = nullptr;
    key.objectId = parts->objectId;
    // A key this login has found before, while the token still holds the login. (A logout and
    // a new login, by another page, may take its handle; the signature finds that out under
    // the login lock and looks the key up again.)
    if (auto login = logins_.find(parts->serial);
        login != logins_.end() && login->second.pinGiven) {
        const auto known = login->second.keys.find(parts->objectId);
        ck_state_t state = 0;
        if (known != login->second.keys.end() && login->second.session.state(state) == CKR_OK &&
            (loggedInState(state) || !(login->second.token.flags & CKF_LOGIN_REQUIRED))) {
            static_cast<KeyFacts&>(key) = known->second;
            key.login = &login->second;
            return checkUse(key);
        }
        login->second.keys.clear();
    }
    if (const int code = findKey(id, key); code != ResultCode::success)
        return code;
    // Refused before the PIN is asked.
    if (const int code = checkUse(key); code != ResultCode::success)
        return code;
    return logIn(key);
}

int Signer::checkUse(const Key& key) {
    if (key.use == KeyUse::signing && !key.forSigning)
        return ResultCode::keyForAuthenticationOnly;
    if (key.use == KeyUse::authentication && !key.forAuthentication)
        return ResultCode::keyNotForAuthentication;
    return ResultCode::success;
}

// With the login lock held and the token logged in: the private key, which the login shows, and
// its facts, kept for the next calls.
int Signer::findPrivateKey(Key& key) {
    const TokenSession& session = key.login->session;
    const auto handle = objectWithId(session, CKO_PRIVATE_KEY, key.objectId);
    if (!handle)
        return ResultCode::noSuchCertificate;
    key.handle = *handle;
    key.keyType = attributeNumber(session, *handle, CKA_KEY_TYPE).value_or(~0UL);
    key.alwaysAuthenticate = attributeTrue(session, *handle, CKA_ALWAYS_AUTHENTICATE);
    key.login->keys[key.objectId] = key;
    return ResultCode::success;
}

int Signer::askPin(const Login& login, const std::string& subject, KeyUse use, ck_flags_t flags,
                   SecurePin& pin) {
    PinDialog dialog;
    dialog.title = "KORVENTAQuillar";
    dialog.description = origin_ +
                         (use == KeyUse::authentication
                              ? " wants to log in with your certificate."
                              : " asks to sign with your certificate.") +
                         "\n\nCertificate: " + subject + "\nToken: " + login.token.label;
    if (flags & CKF_USER_PIN_FINAL_TRY)
        dialog.description += "\n\nThis is the last try: a wrong PIN locks the token.";
    else if (flags & CKF_USER_PIN_COUNT_LOW)
        dialog.description += "\n\nOnly a few PIN tries are left on this token.";
    dialog.prompt = "PIN:";
    PinAnswer answer = sign::askPin(dialog);
    if (answer.outcome == DialogOutcome::failed)
        return ResultCode::dialogFailed;
    if (answer.outcome != DialogOutcome::accepted)
        return ResultCode::pinCancelled;
    pin = std::move(answer.pin);
    return ResultCode::success;
}

// A key that wants the PIN at each use (and has no PIN pad) is asked once per call: one
// question for a whole batch.
int Signer::askEachUsePin(const Key& key, bool pinPad, SecurePin& pin) {
    if (!key.alwaysAuthenticate || pinPad)
        return ResultCode::success;
    return askPin(*key.login, key.subject, key.use, currentFlags(key.login->token).value_or(0),
                  pin);
}

// Logs this page in unless it gave the PIN and the token still holds the login, then finds the
// private key. The login's state is read, and changed, with the login lock held; the PIN dialog
// is shown without it, so the state is read again once the dialog has closed: another page may
// have logged the token in or out meanwhile.
int Signer::logIn(Key& key) {
    Login& login = *key.login;
    SecurePin pin;
    bool asked = false;
    for (;;) {
        const auto flags = currentFlags(login.token);
        if (!flags)
            return ResultCode::tokenRemoved;
        LoginHeld held(login.lock.get());
        if (!held)
            return ResultCode::tokenError;
        if (!(*flags & CKF_LOGIN_REQUIRED)) {
            login.pinGiven = true;
            return findPrivateKey(key);
        }
        ck_state_t state = 0;
        if (const ck_rv_t rv = login.session.state(state); rv != CKR_OK)
            return signingFailure(rv);
        const bool loggedIn = loggedInState(state);
        if (login.pinGiven && loggedIn)
            return findPrivateKey(key);
        login.pinGiven = false;
        if (*flags & CKF_USER_PIN_LOCKED)
            return ResultCode::pinLocked;
        const bool pinPad = (*flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        if (!pinPad && !asked) {
            held.letGo();
            if (const int code = askPin(login, key.subject, key.use, *flags, pin);
                code != ResultCode::success)
                return code;
            asked = true;
            continue;
        }
        // The token may be logged in for another page: that login proves nothing of this one, so
        // this page's PIN is checked anew (the other page is asked again if this one is wrong).
        // A PIN pad holds the lock while the person types on it.
        ck_function_list* module = login.session.module();
        if (loggedIn)
            module->C_Logout(login.session.handle());
        const ck_rv_t rv =
            pinPad
                ? module->C_Login(login.session.handle(), CKU_USER, nullptr, 0)
                : module->C_Login(login.session.handle(), CKU_USER,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(pin.data())),
                                  pin.size());
        pin.wipe();
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) {
            const auto after = currentFlags(login.token);
            return wrongPinCode(after.value_or(0));
        }
        if (rv != CKR_OK)
            return signingFailure(rv);
        login.pinGiven = true;
        login.lastSignature = Clock::now();
        return findPrivateKey(key);
    }
}

// One signature with the login lock held. A kept handle that another page's logout took is
// looked up again: at once while the token still holds a login (another page's new one), else
// from the start, as at the next call: the token is looked for anew, and when another page's
// wrong PIN ended the login this page logs in again (the person is asked).
// A card pulled out may fail a signature before its module has seen it go (a general error):
// the page hears that the token was removed. A card put back leaves the login's session dead
// while the card is there again: the login is over, and the signature starts again from the
// token found anew (the person gives the PIN again).
int Signer::sign(std::string_view id, Key& key, HashAlgorithm algorithm, bool pss,
                 std::span<const unsigned char> digest, const SecurePin* contextPin,
                 Bytes& signature) {
    for (bool again = false;; again = true) {
        int failed = ResultCode::success;
        {
            LoginHeld held(key.login->lock.get());
            if (!held)
                return ResultCode::tokenError;
            int code = signDigest(key, algorithm, pss, digest, contextPin, signature);
            if (code == staleKey) {
                Login& login = *key.login;
                login.keys.clear();
                ck_state_t state = 0;
                if (login.session.state(state) == CKR_OK &&
                    (loggedInState(state) || !(login.token.flags & CKF_LOGIN_REQUIRED)) &&
                    findPrivateKey(key) == ResultCode::success) {
                    code = signDigest(key, algorithm, pss, digest, contextPin, signature);
                    if (code == staleKey)
                        return ResultCode::tokenError;
                }
            }
            if (code == ResultCode::tokenRemoved || code == ResultCode::tokenError)
                failed = code;
            else if (code != staleKey)
                return code;
        }
        if (failed != ResultCode::success) {
            if (!tokenInSlotAfterFailure(key.login->token, failed))
                return ResultCode::tokenRemoved;
            if (failed == ResultCode::tokenError || again)
                return failed;
            // The card is back: its login went with it.
            forgetLogin(key.login->token.serial);
        } else if (again) {
            return ResultCode::tokenError;
        }
        if (const int code = prepareKey(id, key); code != ResultCode::success)
            return code;
    }
}

int Signer::signDigest(const Key& key, HashAlgorithm algorithm, bool pss,
                       std::span<const unsigned char> digest, const SecurePin* contextPin,
                       Bytes& signature) {
    ck_function_list* module = key.login->session.module();
    const ck_session_handle_t session = key.login->session.handle();
    ck_mechanism mechanism{CKM_ECDSA, nullptr, 0};
    ck_rsa_pkcs_pss_params pssParameters{};
    Bytes input(digest.begin(), digest.end());
    if (key.keyType == CKK_RSA) {
        if (pss) {
            static constexpr ck_mechanism_type_t hashes[] = {CKM_SHA256, CKM_SHA384, CKM_SHA512};
            static constexpr ck_rsa_pkcs_mgf_type_t masks[] = {CKG_MGF1_SHA256, CKG_MGF1_SHA384,
                                                               CKG_MGF1_SHA512};
            const auto index = static_cast<std::size_t>(algorithm);
            pssParameters = {hashes[index], masks[index], digest.size()};
            mechanism = {CKM_RSA_PKCS_PSS, &pssParameters, sizeof pssParameters};
        } else {
            mechanism = {CKM_RSA_PKCS, nullptr, 0};
            input = digestInfo(algorithm, digest);
        }
    } else if (key.keyType != CKK_EC || pss) {
        return ResultCode::algorithmNotSupported;
    }
    ck_rv_t rv = module->C_SignInit(session, &mechanism, key.handle);
    if (rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID ||
        rv == CKR_USER_NOT_LOGGED_IN)
        return staleKey;
    if (rv != CKR_OK)
        return signingFailure(rv);
    signature.assign(1024, 0);
    if (key.alwaysAuthenticate) {
        rv = contextPin != nullptr ? module->C_Login(session, CKU_CONTEXT_SPECIFIC,
                                                     reinterpret_cast<unsigned char*>(
                                                         const_cast<char*>(contextPin->data())),
                                                     contextPin->size())
                                   : module->C_Login(session, CKU_CONTEXT_SPECIFIC, nullptr, 0);
        if (rv != CKR_OK) {
            // Ends the operation the failed login left open.
            unsigned long length = signature.size();
            module->C_Sign(session, input.data(), input.size(), signature.data(), &length);
            signature.clear();
            if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE)
                return wrongPinCode(currentFlags(key.login->token).value_or(0));
            return signingFailure(rv);
        }
    }
    unsigned long length = signature.size();
    rv = module->C_Sign(session, input.data(), input.size(), signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL && length <= 65536) {
        signature.assign(length, 0);
        rv = module->C_Sign(session, input.data(), input.size(), signature.data(), &length);
    }
    if (rv != CKR_OK) {
        signature.clear();
        return signingFailure(rv);
    }
    signature.resize(length);
    return ResultCode::success;
}

namespace {

int parseCommon(const SignRequest& request, HashAlgorithm& algorithm, bool& pss) {
    if (request.certificateId.empty())
        return ResultCode::malformedInput;
    if (!request.hashAlgorithm.empty()) {
        const auto named = hashAlgorithmNamed(request.hashAlgorithm);
        if (!named)
            return ResultCode::malformedInput;
        algorithm = *named;
    }
    if (request.padding.empty() || equalsIgnoringCase(request.padding, "PKCS1"))
        pss = false;
    else if (equalsIgnoringCase(request.padding, "PSS"))
        pss = true;
    else
        return ResultCode::malformedInput;
    return ResultCode::success;
}

} // namespace

std::string Signer::signHash(const SignRequest& request) {
    std::lock_guard lock(mutex_);
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    bool pss = false;
    if (const int code = parseCommon(request, algorithm, pss); code != ResultCode::success)
        return codeText(code);
    std::vector<Bytes> digests;
    std::size_t from = 0;
    while (from <= request.hashes.size()) {
        if (digests.size() == maxHashesPerBatch)
            return codeText(ResultCode::requestTooLarge);
        std::size_t comma = request.hashes.find(',', from);
        if (comma == std::string_view::npos)
            comma = request.hashes.size();
        auto digest = strictBase64Decode(request.hashes.substr(from, comma - from));
        if (!digest || digest->size() != digestSize(algorithm))
            return codeText(ResultCode::malformedInput);
        digests.push_back(std::move(*digest));
        from = comma + 1;
    }
    if (const int code = requireConsent(); code != ResultCode::success)
        return codeText(code);
    Key key;
    const auto finish = [&](int code) {
        // A token that went away is found again from the start at the next call.
        if (code == ResultCode::tokenRemoved && key.login != nullptr)
            forgetLogin(key.login->token.serial);
        return codeText(code);
    };
    if (const int code = prepareKey(request.certificateId, key); code != ResultCode::success)
        return finish(code);
    SecurePin contextPin;
    const bool pinPad = (key.login->token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (const int code = askEachUsePin(key, pinPad, contextPin); code != ResultCode::success)
        return finish(code);
    const SecurePin* keyPin = key.alwaysAuthenticate && !pinPad ? &contextPin : nullptr;
    std::string answer;
    for (const Bytes& digest : digests) {
        Bytes signature;
        if (const int code =
                sign(request.certificateId, key, algorithm, pss, digest, keyPin, signature);
            code != ResultCode::success)
            return finish(code);
        if (!answer.empty())
            answer += ",";
        answer += base64Of(signature);
    }
    key.login->lastSignature = Clock::now();
    watchIdleLogins();
    return answer;
}

std::string Signer::signData(const SignRequest& request) {
    std::lock_guard lock(mutex_);
    HashAlgorithm algorithm = HashAlgorithm::sha256;
    bool pss = false;
    if (const int code = parseCommon(request, algorithm, pss); code != ResultCode::success)
        return codeText(code);
    if (pss)
        return codeText(ResultCode::algorithmNotSupported);
    bool detached = true;
    if (equalsIgnoringCase(request.detached, "false"))
        detached = false;
    else if (!request.detached.empty() && !equalsIgnoringCase(request.detached, "true"))
        return codeText(ResultCode::malformedInput);
    if (request.data.size() > maxDataBase64Bytes)
        return codeText(ResultCode::requestTooLarge);
    const auto data = strictBase64Decode(request.data);
    if (!data)
        return codeText(ResultCode::malformedInput);
    if (const int code = requireConsent(); code != ResultCode::success)
        return codeText(code);
    Key key;
    const auto finish = [&](int code) {
        if (code == ResultCode::tokenRemoved && key.login != nullptr)
            forgetLogin(key.login->token.serial);
        return codeText(code);
    };
    if (const int code = prepareKey(request.certificateId, key); code != ResultCode::success)
        return finish(code);
    const TokenSession& session = key.login->session;
    SecurePin contextPin;
    const bool pinPad = (key.login->token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (const int code = askEachUsePin(key, pinPad, contextPin); code != ResultCode::success)
        return finish(code);
    const SecurePin* keyPin = key.alwaysAuthenticate && !pinPad ? &contextPin : nullptr;
    const DigestSigner signer = [&](HashAlgorithm used, std::span<const unsigned char> digest) {
        SignatureResult result;
        result.code =
            sign(request.certificateId, key, used, false, digest, keyPin, result.signature);
        return result;
    };
    // The key's facts may be read anew during the signature: the CMS keeps its own copy.
    const Bytes certificate = key.certificate;
    const auto chain = issuerChain(certificate, allCertificates(session));
    const CmsResult cms = sign::signData(*data, detached, algorithm, certificate, chain, signer,
                                         std::chrono::system_clock::now());
    contextPin.wipe();
    if (cms.code == cmsUnusableCertificate)
        return finish(ResultCode::algorithmNotSupported);
    if (cms.code < 0)
        return finish(ResultCode::tokenError);
    if (cms.code != ResultCode::success)
        return finish(cms.code);
    key.login->lastSignature = Clock::now();
    watchIdleLogins();
    return base64Of(cms.der);
}

// The checks that need no token come first, so that a page from an origin that may not log in,
// or with a challenge out of bounds, is answered without a dialog; a certificate not for
// logins is refused before the PIN is asked.
std::string Signer::authenticate(const SignRequest& request) {
    std::lock_guard lock(mutex_);
    HashAlgorithm unused = HashAlgorithm::sha256;
    bool pss = false;
    if (const int code = parseCommon(request, unused, pss); code != ResultCode::success)
        return codeText(code);
    if (!acceptableChallenge(request.challenge))
        return codeText(ResultCode::challengeOutOfBounds);
    const std::optional<std::string> origin = loginOrigin(origin_);
    if (!origin)
        return codeText(ResultCode::originNotSecure);
    if (const int code = requireConsent(); code != ResultCode::success)
        return codeText(code);
    Key key;
    key.use = KeyUse::authentication;
    const auto finish = [&](int code) {
        if (code == ResultCode::tokenRemoved && key.login != nullptr)
            forgetLogin(key.login->token.serial);
        return codeText(code);
    };
    if (const int code = prepareKey(request.certificateId, key); code != ResultCode::success)
        return finish(code);
    std::string problem;
    const auto facts = describeCertificate(key.certificate, problem);
    const auto algorithm = facts ? tokenAlgorithm(*facts, pss) : std::nullopt;
    if (!algorithm)
        return finish(ResultCode::algorithmNotSupported);
    SecurePin contextPin;
    const bool pinPad = (key.login->token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if (const int code = askEachUsePin(key, pinPad, contextPin); code != ResultCode::success)
        return finish(code);
    const SecurePin* keyPin = key.alwaysAuthenticate && !pinPad ? &contextPin : nullptr;
    const Bytes digest = authenticationDigest(algorithm->hash, *origin, request.challenge);
    if (digest.empty())
        return finish(ResultCode::tokenError);
    // The certificate may be read anew during the signature: the token keeps its own copy.
    const Bytes certificate = key.certificate;
    Bytes signature;
    if (const int code = sign(request.certificateId, key, algorithm->hash, algorithm->pss,
                              digest, keyPin, signature);
        code != ResultCode::success)
        return finish(code);
    contextPin.wipe();
    key.login->lastSignature = Clock::now();
    watchIdleLogins();
    return authenticationToken(certificate, algorithm->name, signature);
}

// Ends each login that has had no signature for the idle limit. Runs while logins exist.
void Signer::watchIdleLogins() {
    if (watching_ || logins_.empty())
        return;
    if (watch_.joinable())
        watch_.join(); // a watch that ended: it holds no lock any more
    stopping_ = false;
    watching_ = true;
    watch_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_ && !logins_.empty()) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto it = logins_.begin(); it != logins_.end();) {
                const auto end = it->second.lastSignature + loginIdleLimit;
                if (end <= now) {
                    it = logins_.erase(it); // closing the session ends this page's login
                } else {
                    next = std::min(next, end);
                    ++it;
                }
            }
            if (logins_.empty())
                break;
            wake_.wait_until(lock, next);
        }
        watching_ = false;
    });
}

void Signer::stopWatch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (watch_.joinable())
        watch_.join();
}

namespace {

// The wait's seconds: a whole number from 1 to maxTokenWaitSeconds, digits only.
std::optional<int> parseWaitSeconds(std::string_view text) {
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    int seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds < 1 || seconds > maxTokenWaitSeconds)
        return std::nullopt;
    return seconds;
}

// A token as the wait compares them: which module, which slot, which serial number.
using PresentToken = std::tuple<ck_function_list*, ck_slot_id_t, std::string>;

// The initialised tokens present now. (SoftHSM always shows one more, uninitialised, token in a
// slot whose number changes when it starts again: it is not a token a person put in.) A module
// that does not answer (its start failed) counts as unchanged since `before`.
std::set<PresentToken> presentTokenSet(const Modules& modules,
                                       const std::set<PresentToken>& before = {}) {
    std::set<PresentToken> present;
    for (ck_function_list* module : modules.all()) {
        const auto tokens = presentTokensOf(module);
        if (!tokens) {
            for (const PresentToken& token : before)
                if (std::get<0>(token) == module)
                    present.insert(token);
            continue;
        }
        for (const Token& token : *tokens)
            if (token.flags & CKF_TOKEN_INITIALIZED)
                present.emplace(token.module, token.slot, token.serial);
    }
    return present;
}

} // namespace

void Signer::beginCall() {
    const std::lock_guard lock(cancelLock_);
    cancelRequested_ = false;
}

void Signer::cancelWait() {
    {
        const std::lock_guard lock(cancelLock_);
        cancelRequested_ = true;
    }
    cancelled_.notify_all();
}

// Modules that read their tokens only when they start (SoftHSM) see another process's new or
// deleted tokens once started again, as findKey does; this session's instance of a module
// starts again only while it holds no login there, and p11-kit starts the module itself again
// only when no other page has it started, so no login of any page is touched.
void Signer::restartModulesWithoutLogin() {
    for (ck_function_list* module : modules().all()) {
        const bool loggedIn = std::any_of(logins_.begin(), logins_.end(), [&](const auto& login) {
            return login.second.token.module == module;
        });
        if (!loggedIn)
            restartModule(module);
    }
}

// Tokens are compared by looking at the slot lists, four times a second; C_WaitForSlotEvent is
// not used. p11-kit's managed modules pass it straight to the one instance of the module that
// every page's copy of the adapter shares, so an event goes to whichever page asks first and the
// others would miss it; a blocking call ends only when that shared instance is finalised, which
// no page may do to the others; and SoftHSM answers CKR_NO_EVENT to a call that does not block
// even when another process added a token, so the slot list has to be looked at anyway. The
// comparison with the tokens present when the wait began decides, so two pages waiting at once
// both see a change. The session's lock is taken only for each look, never while sleeping.
std::string Signer::waitForTokenChange(std::string_view timeout) {
    const std::optional<int> seconds = parseWaitSeconds(timeout);
    if (!seconds)
        return codeText(ResultCode::malformedInput);
    std::set<PresentToken> before;
    {
        std::lock_guard lock(mutex_);
        if (const int code = requireConsent(); code != ResultCode::success)
            return codeText(code);
        restartModulesWithoutLogin();
        before = presentTokenSet(modules());
    }
    const auto deadline = Clock::now() + std::chrono::seconds(*seconds);
    for (int look = 1;; ++look) {
        {
            std::unique_lock lock(cancelLock_);
            cancelled_.wait_until(lock, std::min(deadline, Clock::now() + tokenLookInterval),
                                  [&] { return cancelRequested_; });
            if (cancelRequested_)
                return codeText(ResultCode::waitCancelled);
        }
        std::lock_guard lock(mutex_);
        // Starting modules again costs more than a look: every other look.
        if (look % 2 == 0)
            restartModulesWithoutLogin();
        const std::set<PresentToken> now = presentTokenSet(modules(), before);
        const auto missing = [](const std::set<PresentToken>& from,
                                const std::set<PresentToken>& in) {
            return std::any_of(from.begin(), from.end(),
                               [&](const PresentToken& token) { return !in.contains(token); });
        };
        if (missing(before, now))
            return "removed";
        if (missing(now, before))
            return "inserted";
        if (Clock::now() >= deadline)
            return "timeout";
    }
}

void Signer::release() {
    stopWatch();
    std::lock_guard lock(mutex_);
    logins_.clear();
    modules_.reset();
    origin_.clear();
    approvedForSession_ = false;
}

} // namespace quillar::sign
