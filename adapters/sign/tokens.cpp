/*
 * Reads tokens, sessions, objects and attributes through the PKCS#11 function tables that p11-kit
 * hands out. Modules holds the table list, presentTokens turns it into Token values, and
 * TokenSession::open makes a session from one of those; the object functions work through that
 * session. Token keeps a bare module pointer and a slot number, so it is usable while the Modules
 * it came from lives. Errors mostly become nullopt, false or a shorter list, and
 * TokenSession::open and state also pass on the module's own result code.
 */
#include "tokens.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quillar::sign {

namespace {

// PKCS#11 pads its text fields with blanks to a fixed width and ends them with no null byte, so
// the size must come from the caller. A 16-byte field holding "1234" and twelve blanks gives
// "1234"; an all-blank field gives an empty string, and blanks inside the text stay.
std::string fixedText(const unsigned char* text, std::size_t size) {
    std::string result(reinterpret_cast<const char*>(text), size);
    while (!result.empty() && (result.back() == ' ' || result.back() == '\0'))
        result.pop_back();
    return result;
}

// Slots and objects: a token may report a count that grows between the two calls; ask again.
template <typename List> std::optional<std::vector<ck_slot_id_t>> slotsWithTokens(List module) {
    // The first call asks for the number of slots, the second fills the list. A token inserted in
    // between makes the second answer CKR_BUFFER_TOO_SMALL, and both calls are repeated; four such
    // rounds in a row end in nullopt.
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned long count = 0;
        if (module->C_GetSlotList(1, nullptr, &count) != CKR_OK)
            return std::nullopt;
        std::vector<ck_slot_id_t> slots(count);
        const ck_rv_t rv = module->C_GetSlotList(1, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue;
        if (rv != CKR_OK)
            return std::nullopt;
        // The second call may report fewer slots than the first, when a token was pulled out: 3
        // counted and 2 filled leaves 2.
        slots.resize(count);
        return slots;
    }
    return std::nullopt;
}

} // namespace

Modules::Modules() {
    modules_ = p11_kit_modules_load_and_initialize(0);
    // The list from p11-kit ends with a null pointer. When loading failed the list itself is null,
    // count_ stays 0 and all() is an empty span.
    while (modules_ != nullptr && modules_[count_] != nullptr)
        ++count_;
}

Modules::~Modules() {
    if (modules_ != nullptr)
        p11_kit_modules_finalize_and_release(modules_);
}

void restartModule(ck_function_list* module) {
    // Not started (a start that failed before) is not an error here.
    p11_kit_module_finalize(module);
    p11_kit_module_initialize(module);
}

// An empty vector means the module answered and has no readable token; nullopt means its slots
// could not be listed.
std::optional<std::vector<Token>> presentTokensOf(ck_function_list* module) {
    const auto slots = slotsWithTokens(module);
    if (!slots)
        return std::nullopt;
    std::vector<Token> tokens;
    for (const ck_slot_id_t slot : *slots) {
        ck_token_info info{};
        // A token can go between the slot list and this call. Its slot is skipped and the others
        // are still reported.
        if (module->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        tokens.push_back({module, slot, fixedText(info.serial_number, sizeof info.serial_number),
                          fixedText(info.label, sizeof info.label), info.flags});
    }
    return tokens;
}

// A module that does not answer adds nothing here, so one failing module does not hide the tokens
// of the rest.
std::vector<Token> presentTokens(const Modules& modules) {
    std::vector<Token> tokens;
    for (ck_function_list* module : modules.all())
        if (auto found = presentTokensOf(module))
            tokens.insert(tokens.end(), found->begin(), found->end());
    return tokens;
}

// Asks by slot alone and does not compare the serial number; tokenInSlot does that.
std::optional<ck_flags_t> currentFlags(const Token& token) {
    ck_token_info info{};
    if (token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return std::nullopt;
    return info.flags;
}

bool tokenInSlot(const Token& token) {
    const auto slots = slotsWithTokens(token.module);
    if (!slots || std::find(slots->begin(), slots->end(), token.slot) == slots->end())
        return false;
    ck_token_info info{};
    if (token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return false;
    // Another token may have been put in the same slot. Both serials went through fixedText, so
    // padding cannot make them differ.
    return fixedText(info.serial_number, sizeof info.serial_number) == token.serial;
}

std::optional<TokenSession> TokenSession::open(const Token& token, ck_rv_t& rv) {
    ck_session_handle_t handle = 0;
    // PKCS#11 requires CKF_SERIAL_SESSION on each open; leaving out CKF_RW_SESSION is what makes
    // the session read-only.
    rv = token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK)
        return std::nullopt;
    return TokenSession(token.module, handle);
}

// The source is left with a null module, which close() takes as no session, so the handle is
// closed once, by its new owner.
TokenSession::TokenSession(TokenSession&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), handle_(std::exchange(other.handle_, 0)) {}

TokenSession& TokenSession::operator=(TokenSession&& other) noexcept {
    if (this != &other) {
        // The session held so far must be closed before its handle is overwritten. The
        // self-assignment test above keeps this from closing the session being kept.
        close();
        module_ = std::exchange(other.module_, nullptr);
        handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
}

TokenSession::~TokenSession() {
    close();
}

void TokenSession::close() {
    if (module_ != nullptr)
        module_->C_CloseSession(handle_);
    module_ = nullptr;
}

// Look at the result before the state: info starts zeroed, and zero is also the value of
// CKS_RO_PUBLIC_SESSION. The session must not be a moved-from one, whose module is null.
ck_rv_t TokenSession::state(ck_state_t& state) const {
    ck_session_info info{};
    const ck_rv_t rv = module_->C_GetSessionInfo(handle_, &info);
    state = info.state;
    return rv;
}

// A search that cannot start gives an empty list, as one without matches does; a failure midway
// keeps the handles found so far.
std::vector<ck_object_handle_t> findObjects(const TokenSession& session,
                                            std::span<ck_attribute> match, std::size_t limit) {
    std::vector<ck_object_handle_t> found;
    ck_function_list* module = session.module();
    if (module->C_FindObjectsInit(session.handle(), match.data(), match.size()) != CKR_OK)
        return found;
    ck_object_handle_t batch[64];
    while (found.size() < limit) {
        unsigned long count = 0;
        // With a limit of 100 the rounds ask for 64 and then 36 handles, so the result never
        // exceeds the limit.
        const unsigned long room = std::min<std::size_t>(std::size(batch), limit - found.size());
        if (module->C_FindObjects(session.handle(), batch, room, &count) != CKR_OK || count == 0)
            break;
        // The smaller of the two counts keeps the copy inside the batch even if a module reports
        // more than it was asked for.
        found.insert(found.end(), batch, batch + std::min<unsigned long>(count, room));
    }
    // A session holds one search at a time; without this call the next C_FindObjectsInit on it
    // would fail.
    module->C_FindObjectsFinal(session.handle());
    return found;
}

// A null value pointer makes the first call report just the length, and the second fills a buffer
// of that size. An attribute of length zero gives empty Bytes, not nullopt, so callers test for
// both.
std::optional<Bytes> attributeBytes(const TokenSession& session, ck_object_handle_t object,
                                    ck_attribute_type_t type) {
    // Certificates are a few kilobytes; a module that reports more is not believed.
    constexpr unsigned long largest = 1 << 20;
    ck_attribute attribute{type, nullptr, 0};
    ck_function_list* module = session.module();
    if (module->C_GetAttributeValue(session.handle(), object, &attribute, 1) != CKR_OK ||
        attribute.value_len == static_cast<unsigned long>(-1) || attribute.value_len > largest)
        return std::nullopt;
    Bytes value(attribute.value_len);
    attribute.value = value.data();
    if (module->C_GetAttributeValue(session.handle(), object, &attribute, 1) != CKR_OK ||
        attribute.value_len > value.size())
        return std::nullopt;
    value.resize(attribute.value_len);
    return value;
}

// For attributes stored as an unsigned long. One of another length is refused, as its bytes would
// not fill the number properly.
std::optional<unsigned long> attributeNumber(const TokenSession& session, ck_object_handle_t object,
                                             ck_attribute_type_t type) {
    unsigned long number = 0;
    ck_attribute attribute{type, &number, sizeof number};
    if (session.module()->C_GetAttributeValue(session.handle(), object, &attribute, 1) != CKR_OK ||
        attribute.value_len != sizeof number)
        return std::nullopt;
    return number;
}

// A missing, unreadable or wrongly sized attribute counts as false.
bool attributeTrue(const TokenSession& session, ck_object_handle_t object,
                   ck_attribute_type_t type) {
    unsigned char flag = 0;
    ck_attribute attribute{type, &flag, sizeof flag};
    return session.module()->C_GetAttributeValue(session.handle(), object, &attribute, 1) ==
               CKR_OK &&
           attribute.value_len == sizeof flag && flag != 0;
}

namespace {

std::set<Bytes> idsOfClass(const TokenSession& session, ck_object_class_t objectClass) {
    ck_attribute match[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    std::set<Bytes> ids;
    // Objects without an id are left out. Otherwise a certificate with an empty id would match a
    // key with an empty id, though nothing ties them together.
    for (const ck_object_handle_t object : findObjects(session, match))
        if (auto id = attributeBytes(session, object, CKA_ID); id && !id->empty())
            ids.insert(std::move(*id));
    return ids;
}

std::vector<ck_object_handle_t> x509Certificates(const TokenSession& session) {
    ck_object_class_t certificateClass = CKO_CERTIFICATE;
    ck_certificate_type_t x509 = CKC_X_509;
    ck_attribute match[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                            {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}};
    return findObjects(session, match);
}

} // namespace

std::vector<KeyCertificate> certificatesWithKeys(const TokenSession& session) {
    // Private keys are seen only while the token is logged in, and another page's logout or
    // login may come between two searches: the public keys' ids count too, so the list is the
    // same whatever the login's state.
    std::set<Bytes> keyIds = idsOfClass(session, CKO_PRIVATE_KEY);
    // With no login the private ids may be empty and the public ones {A, B}; after it they may be
    // {A, B} and {A, B}. Both merge to {A, B}.
    keyIds.merge(idsOfClass(session, CKO_PUBLIC_KEY));
    std::vector<KeyCertificate> found;
    if (keyIds.empty())
        return found;
    for (const ck_object_handle_t object : x509Certificates(session)) {
        auto id = attributeBytes(session, object, CKA_ID);
        // Several certificates may share one key's id; each of them is returned.
        if (!id || !keyIds.contains(*id))
            continue;
        if (auto der = attributeBytes(session, object, CKA_VALUE); der && !der->empty())
            found.push_back({std::move(*id), std::move(*der)});
    }
    return found;
}

std::vector<Bytes> allCertificates(const TokenSession& session) {
    std::vector<Bytes> found;
    for (const ck_object_handle_t object : x509Certificates(session))
        if (auto der = attributeBytes(session, object, CKA_VALUE); der && !der->empty())
            found.push_back(std::move(*der));
    return found;
}

std::optional<ck_object_handle_t> objectWithId(const TokenSession& session,
                                               ck_object_class_t objectClass,
                                               std::span<const unsigned char> id) {
    // The template's value pointer is not const, so the id is copied to memory this function owns
    // for the length of the search.
    Bytes idCopy(id.begin(), id.end());
    ck_attribute match[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, idCopy.data(), idCopy.size()}};
    // A limit of 1 ends the search at the first match; with several, the module's order decides.
    const auto found = findObjects(session, match, 1);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

} // namespace quillar::sign
