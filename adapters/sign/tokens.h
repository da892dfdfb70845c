// The user's tokens through p11-kit: every module it knows, the tokens present in their slots,
// sessions, and the certificates whose private key is on a token.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkcs11.h"

namespace quillar::sign {

using Bytes = std::vector<unsigned char>;

// Every module p11-kit knows, loaded and initialised for this instance of the adapter. p11-kit
// manages them: each instance's initialisation and finalisation count for it alone, so one
// page's session ending finalises nothing another session uses.
class Modules {
  public:
    Modules();
    ~Modules();
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    std::span<ck_function_list* const> all() const { return {modules_, count_}; }

  private:
    ck_function_list** modules_ = nullptr;
    std::size_t count_ = 0;
};

struct Token {
    ck_function_list* module = nullptr;
    ck_slot_id_t slot = 0;
    std::string serial; // the token's serial number, trailing blanks dropped
    std::string label;
    ck_flags_t flags = 0; // as the token reported them when it was listed
};

// This instance's use of the module ends and starts again (its sessions with it close). p11-kit
// counts the starts of all instances in the process: the module itself starts again only when no
// other instance has it started, so nothing another page holds is touched. A module that reads
// its tokens only when it starts (SoftHSM) then shows those another process made or deleted.
void restartModule(ck_function_list* module);

// The tokens present in every slot of every module, in module and slot order.
std::vector<Token> presentTokens(const Modules& modules);
// The tokens present in the module's slots; nullopt when it does not answer (not started).
std::optional<std::vector<Token>> presentTokensOf(ck_function_list* module);
// The token's flags as it reports them now; nullopt when it is gone.
std::optional<ck_flags_t> currentFlags(const Token& token);
// Whether the token is in its slot now, by the module's list of slots with a token (which a
// card's module brings up to date at once, where its token information may lag behind a card
// just pulled out) and the serial number there.
bool tokenInSlot(const Token& token);

// One session with a token, closed when the owner goes. Closing a token's last session of the
// process ends its login, as PKCS#11 defines.
class TokenSession {
  public:
    // A read-only session; the call's result is in `rv` when there is none.
    static std::optional<TokenSession> open(const Token& token, ck_rv_t& rv);
    TokenSession(TokenSession&& other) noexcept;
    TokenSession& operator=(TokenSession&& other) noexcept;
    ~TokenSession();
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    ck_function_list* module() const { return module_; }
    ck_session_handle_t handle() const { return handle_; }
    // The session's state (CKS_...); the failing call's result when it cannot be read.
    ck_rv_t state(ck_state_t& state) const;

  private:
    TokenSession(ck_function_list* module, ck_session_handle_t handle)
        : module_(module), handle_(handle) {}
    void close();

    ck_function_list* module_ = nullptr;
    ck_session_handle_t handle_ = 0;
};

// Objects matching the template, at most `limit` of them.
std::vector<ck_object_handle_t>
findObjects(const TokenSession& session, std::span<ck_attribute> match, std::size_t limit = 1024);
// An attribute's bytes; nullopt when the object has no such attribute or it cannot be read.
std::optional<Bytes> attributeBytes(const TokenSession& session, ck_object_handle_t object,
                                    ck_attribute_type_t type);
std::optional<unsigned long> attributeNumber(const TokenSession& session, ck_object_handle_t object,
                                             ck_attribute_type_t type);
bool attributeTrue(const TokenSession& session, ck_object_handle_t object,
                   ck_attribute_type_t type);

struct KeyCertificate {
    Bytes objectId; // CKA_ID, shared by the certificate and its key
    Bytes der;
};

// The X.509 certificates whose key is on the token: a private or a public key with the same
// CKA_ID (a token hides its private keys until a login, which another page may make or end at
// any moment).
std::vector<KeyCertificate> certificatesWithKeys(const TokenSession& session);
// Every X.509 certificate on the token (issuer certificates for a signature).
std::vector<Bytes> allCertificates(const TokenSession& session);
// The object of the class with the CKA_ID; nullopt when there is none.
std::optional<ck_object_handle_t> objectWithId(const TokenSession& session,
                                               ck_object_class_t objectClass,
                                               std::span<const unsigned char> id);

} // namespace quillar::sign
