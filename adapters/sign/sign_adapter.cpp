// The signing adapter: a page lists the certificates on the user's tokens and signs hashes or
// data with them, after the user approved the page's origin and gave the token's PIN.
//   "GetCertificates"                                   → JSON array of certificates
//   "SignHash" CertificateId, Hash, HashAlgorithm, Padding → Base64 signatures, "," between
//   "SignData" CertificateId, Data, HashAlgorithm, Detached → Base64 CMS SignedData
//   "WaitForTokenChange" Timeout                         → "inserted", "removed" or "timeout"
//   "Authenticate" CertificateId, Challenge, Padding     → the login token, JSON
//                                          (bound to the origin the session was unlocked with)
// A cancel from the service (cancelCall: the session closed, the page went away) ends a wait.
// Failures answer a result code (docs/signing.md). Signatures and hashes are never logged: the
// answer of a signing call and of Authenticate is marked for the service's log as hidden, and so
// is Authenticate's Challenge in its request (the service lists a request's values before the
// adapter sees it, so the page marks the Challenge too: docs/signing.md).
#include <exception>
#include <string>

#include <quillar/adapter.h>

#include "adapter_map.h"
#include "authentication.h"
#include "base/result_code.h"
#include "signer.h"

namespace {

using quillar::adapters::mapValue;
using quillar::adapters::sameName;
using quillar::adapters::setMapValue;
using quillar::sign::SignRequest;

quillar::sign::Signer signer;
std::string answer;

const char* reply(std::string text) {
    answer = std::move(text);
    return answer.c_str();
}

SignRequest requestOf(const JsonMap* request) {
    SignRequest parts;
    parts.certificateId = mapValue(request, "CertificateId");
    parts.hashes = mapValue(request, "Hash");
    parts.data = mapValue(request, "Data");
    parts.hashAlgorithm = mapValue(request, "HashAlgorithm");
    parts.padding = mapValue(request, "Padding");
    parts.detached = mapValue(request, "Detached");
    return parts;
}

const char* call(JsonMap* request, const char* functionName) {
    if (sameName(functionName, QUILLAR_FUNCTION_UNLOCK)) {
        signer.unlock(mapValue(request, QUILLAR_KEY_URL));
        return "0";
    }
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return quillar::sign::signAdapterVersion;
    if (sameName(functionName, QUILLAR_FUNCTION_RELEASE)) {
        signer.release();
        return "0";
    }
    if (sameName(functionName, "GetCertificates"))
        return reply(signer.getCertificates());
    if (sameName(functionName, "WaitForTokenChange"))
        return reply(signer.waitForTokenChange(mapValue(request, "Timeout")));
    const bool hash = sameName(functionName, "SignHash");
    if (hash || sameName(functionName, "SignData")) {
        setMapValue(request, "hide_result", "true");
        return reply(hash ? signer.signHash(requestOf(request))
                          : signer.signData(requestOf(request)));
    }
    if (sameName(functionName, "Authenticate")) {
        setMapValue(request, "hide_result", "true");
        setMapValue(request, "Challenge_QuillarHide", "true");
        // The origin is the session's own, never a value of the request.
        SignRequest parts;
        parts.certificateId = mapValue(request, "CertificateId");
        parts.challenge = mapValue(request, "Challenge");
        parts.padding = mapValue(request, "Padding");
        return reply(signer.authenticate(parts));
    }
    return reply(std::to_string(quillar::ResultCode::unknownFunction));
}

} // namespace

extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* request,
                                                                const char* functionName) {
    // Nothing may escape into the service: an exception here is a token error for the page.
    try {
        signer.beginCall();
        return call(request, functionName);
    } catch (const std::exception&) {
        return reply(std::to_string(quillar::ResultCode::tokenError));
    }
}

extern "C" QUILLAR_ADAPTER_EXPORT void cancelCall(void) {
    signer.cancelWait();
}
