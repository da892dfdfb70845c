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
    };
};

// An adapter's version answer that is a whole number in this range is an error it reports
// instead of a version; the number is passed on as the result.
inline constexpr int firstAdapterError = 61000;
inline constexpr int lastAdapterError = 61999;

} // namespace quillar
