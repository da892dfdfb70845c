// The system's certificate stores named "ROOT" (CryptoAPI): the local machine's, which the
// import writes, and the user's own for an import by the user alone. A root is found by its
// encoded bytes, so only this very certificate counts, and is trusted to identify TLS servers
// only (its enhanced key usage property).
#include "platform/crypto/trust_store.h"

#include <windows.h>

#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

using Result = StoreOutcome::Result;

constexpr DWORD encodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The certificate's DER bytes from its PEM text (Base64 with or without the marker lines).
std::vector<BYTE> derOf(const std::string& pem) {
    DWORD size = 0;
    if (pem.empty() || pem.size() > MAXDWORD ||
        !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64_ANY,
                                nullptr, &size, nullptr, nullptr) ||
        size == 0)
        return {};
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64_ANY,
                                der.data(), &size, nullptr, nullptr))
        return {};
    der.resize(size);
    return der;
}

class Store {
  public:
    Store(bool machine)
        : store_(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, encodings, 0,
                                 (machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                          : CERT_SYSTEM_STORE_CURRENT_USER),
                                 L"ROOT")),
          error_(store_ == nullptr ? ::GetLastError() : 0) {}
    ~Store() {
        if (store_ != nullptr)
            ::CertCloseStore(store_, 0);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    HCERTSTORE get() const noexcept { return store_; }
    DWORD error() const noexcept { return error_; }

    // Writes what changed through to where the store keeps it: the closing alone leaves a
    // removal in the memory of a store the system still holds open (wine keeps its system
    // stores for the whole process).
    bool commit() const noexcept {
        return ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
    }

  private:
    HCERTSTORE store_;
    DWORD error_;
};

bool sameCertificate(PCCERT_CONTEXT entry, const std::vector<BYTE>& der) {
    return entry->cbCertEncoded == der.size() &&
           std::equal(der.begin(), der.end(), entry->pbCertEncoded);
}

// The store's next entry after `previous` (null: the first) that is this very certificate;
// `previous` is released.
PCCERT_CONTEXT nextCopy(HCERTSTORE store, const std::vector<BYTE>& der, PCCERT_CONTEXT previous) {
    PCCERT_CONTEXT entry = previous;
    while ((entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr)
        if (sameCertificate(entry, der))
            return entry;
    return nullptr;
}

// Trusted to identify TLS servers and for nothing else.
bool trustForServersOnly(PCCERT_CONTEXT entry) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR identifiers[] = {serverAuth};
    CERT_ENHKEY_USAGE usage{1, identifiers};
    DWORD size = 0;
    if (!::CryptEncodeObject(encodings, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &size))
        return false;
    std::vector<BYTE> encoded(size);
    if (!::CryptEncodeObject(encodings, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(), &size))
        return false;
    CRYPT_DATA_BLOB blob{size, encoded.data()};
    return ::CertSetCertificateContextProperty(entry, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob) != FALSE;
}

StoreOutcome outcomeFor(bool machine) {
    StoreOutcome outcome;
    outcome.machine = machine;
    outcome.store = machine ? "LocalMachine\\ROOT" : "CurrentUser\\ROOT";
    return outcome;
}

StoreOutcome failure(StoreOutcome outcome, bool opened, DWORD error, const char* what) {
    outcome.result = Result::failed;
    outcome.opened = opened;
    outcome.errorNumber = static_cast<int>(error);
    outcome.detail = std::string(what) + ": " + win::errorText(error);
    return outcome;
}

StoreOutcome addTo(bool machine, const std::vector<BYTE>& der) {
    StoreOutcome outcome = outcomeFor(machine);
    if (der.empty())
        return failure(outcome, true, ERROR_INVALID_DATA, "the certificate cannot be read");
    const Store store(machine);
    if (store.get() == nullptr)
        return failure(outcome, false, store.error(), "the store did not open");
    if (PCCERT_CONTEXT present = nextCopy(store.get(), der, nullptr)) {
        ::CertFreeCertificateContext(present);
        outcome.result = Result::present;
        return outcome;
    }
    PCCERT_CONTEXT added = nullptr;
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()),
                                            CERT_STORE_ADD_USE_EXISTING, &added))
        return failure(outcome, true, ::GetLastError(), "the certificate was not added");
    const bool trusted = trustForServersOnly(added);
    const DWORD error = ::GetLastError();
    if (!trusted) {
        // Not left in the store trusted for everything.
        ::CertDeleteCertificateFromStore(added);
        return failure(outcome, true, error, "its use cannot be limited to TLS servers");
    }
    ::CertFreeCertificateContext(added);
    if (!store.commit())
        return failure(outcome, true, ::GetLastError(), "the store was not written");
    outcome.result = Result::added;
    return outcome;
}

StoreOutcome removeFrom(bool machine, const std::vector<BYTE>& der) {
    StoreOutcome outcome = outcomeFor(machine);
    if (der.empty())
        return failure(outcome, true, ERROR_INVALID_DATA, "the certificate cannot be read");
    const Store store(machine);
    if (store.get() == nullptr)
        return failure(outcome, false, store.error(), "the store did not open");
    outcome.result = Result::absent;
    // Deleting ends the enumeration's place, so each look starts again from the first entry.
    while (PCCERT_CONTEXT copy = nextCopy(store.get(), der, nullptr)) {
        if (!::CertDeleteCertificateFromStore(copy)) // frees the context, whatever it answers
            return failure(outcome, true, ::GetLastError(), "the certificate was not removed");
        outcome.result = Result::removed;
    }
    if (outcome.result == Result::removed && !store.commit())
        return failure(outcome, true, ::GetLastError(), "the store was not written");
    return outcome;
}

} // namespace

std::vector<StoreOutcome> addTrustedRoot(const TrustedRoot& root, StoreScope scope) {
    return {addTo(scope == StoreScope::machineAndUser, derOf(root.pem))};
}

std::vector<StoreOutcome> removeTrustedRoot(const TrustedRoot& root, StoreScope scope) {
    return {removeFrom(scope == StoreScope::machineAndUser, derOf(root.pem))};
}

} // namespace quillar::platform
