// Every result code of the system, one name each. Replies carry them as the decimal text of
// their "result" entry ("0" is success); docs/protocol.md lists them for page authors under the
// same names. A code may mean different things in different places (61001 is an unreadable TLS
// protocol in the gate and an undecryptable value in the value store); its comment says where.
#pragma once

namespace quillar {

struct ResultCode {
    enum : int {
        success = 0,
        // Something needed could not be read: the connection's TLS protocol (gate), a stored
        // value that does not decrypt (value store), a missing text (tool box).
        unreadable = 61001,
        // The request map has no room for another key (never sent to pages).
        mapFull = 61002,
        // A number parse found no number (tool box, never sent to pages).
        notANumber = 61003,
        // A number parse got no text at all (tool box, never sent to pages).
        missingNumber = 61004,
        // A value function lacks a parameter or has a bad one; a version text has an empty part.
        badParameter = 61005,
        // The component is not in the path table, or its folder or name is empty.
        outOfPathTable = 61009,
        // Neither Origin nor Referer names the calling page.
        noOrigin = 61012,
        // The value store's 16 channels are in use and none has expired.
        valueStoreFull = 61019,
        // The channel holds a value of another origin: only an origin on its domain list may
        // replace it before it expires.
        channelRefused = 61020,
        // No new session id could be drawn.
        noSessionId = 61021,
        // The session already has calls waiting behind its running one (sessionQueueLimit); this
        // one was not run. Wait for the answers, then call again.
        sessionBusy = 61022,
        // Every session that could make room has a call in flight, or the origin's own sessions
        // with calls in flight fill half the table; nothing was run.
        serviceBusy = 61023,
        // The service is stopping; the call was not run.
        serviceStopping = 61024,
        // The session was closed while this call waited for its turn; it was not run.
        closedWhileWaiting = 61025,
        // The service is older than the page's "minServerVersion", or none was given.
        serviceTooOld = 61203,
        // The adapter is older than the page's "minLibVersion".
        adapterTooOld = 61204,
        // Neither the session copy nor the installed adapter library could be loaded.
        adapterNotLoaded = 61902,
        // The Host header does not name the loopback host.
        notLocalHost = 61904,
        // The adapter library exports neither entry point.
        noEntryPoint = 61906,

        // The signing adapter's answers (QuillarSign, docs/signing.md).
        // The user did not approve the page's origin (denied, or closed the question).
        originNotApproved = 61301,
        // No certificate with a key on a present token has that id.
        noSuchCertificate = 61302,
        // The user cancelled the PIN dialog, or it timed out.
        pinCancelled = 61303,
        // The token refused the PIN.
        wrongPin = 61304,
        // The token refused the PIN and has few tries left.
        wrongPinFewTriesLeft = 61305,
        // The token refused the PIN; the next wrong one locks it.
        wrongPinFinalTry = 61306,
        // The token's PIN is locked.
        pinLocked = 61307,
        // The token was removed (or is not inserted).
        tokenRemoved = 61308,
        // The key cannot sign that way (padding, hash or mechanism not supported).
        algorithmNotSupported = 61309,
        // A parameter is missing or malformed: bad Base64, a hash whose length does not fit its
        // algorithm, an unknown algorithm name.
        malformedInput = 61310,
        // More hashes in one batch, or more data, than one request may sign.
        requestTooLarge = 61311,
        // The list of approved origins cannot be read (not a plain file, too large, broken).
        consentListUnusable = 61312,
        // The dialog program could not ask the user (missing, failed, or answered garbage).
        dialogFailed = 61313,
        // The token or its module failed in another way.
        tokenError = 61314,
        // The adapter has no function of that name.
        unknownFunction = 61315,
        // A wait for a token (WaitForTokenChange) ended because its session closed or its page
        // went away.
        waitCancelled = 61316,
        // SignHash or SignData with an authentication certificate (extended key usage with
        // clientAuth, key usage without nonRepudiation): its key is for logins only.
        keyForAuthenticationOnly = 61317,
        // Authenticate with a certificate whose key usage lacks digitalSignature, or whose
        // extended key usage lacks clientAuth.
        keyNotForAuthentication = 61318,
        // Authenticate from an origin a login may not come from: neither https nor http on a
        // loopback host.
        originNotSecure = 61319,
        // Authenticate's Challenge is missing, not UTF-8, or shorter than 44 or longer than 128
        // characters.
        challengeOutOfBounds = 61320,
    };
};

// An adapter's version answer that is a whole number in this range is an error it reports
// instead of a version; the number is passed on as the result.
inline constexpr int firstAdapterError = 61000;
inline constexpr int lastAdapterError = 61999;

} // namespace quillar
