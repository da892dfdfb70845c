// Sixteen encrypted value entries under a key drawn at every start, with sliding expiry.
#include "value_store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/result_code.h"
#include "log/log.h"
#include "platform/crypto/random.h"
#include "platform/system/clock.h"
#include "toolbox/random.h"
#include "url_check.h"
#include "json/params.h"

namespace quillar::service {

namespace {

// Keeps short texts in a fixed array of entries, each encrypted under one shared key and guarded
// by its own domain list. A write passes the argument checks, draws a key if none has been drawn
// yet, picks an entry and encrypts into it; a read passes the domain check, then the expiry check,
// and then decrypts. Both use the unlock state of the URL check, which has to be loaded, queried
// and emptied in that order. Stored ciphers depend on the current key and IV, so drawing new ones
// clears the entries first.
struct ValueEntry {
    std::optional<std::string> channel; // nothing marks a free entry
    std::string domainList;
    // Kept beside the expiry because a permitted read starts the full period again.
    std::int32_t timeoutMinutes = 0;
    std::int64_t expiry = 0; // seconds since 1970; 0: never
    std::optional<std::vector<std::uint8_t>> cipher;
};

std::array<ValueEntry, valueEntries> entries;
std::array<std::uint8_t, envelopeKeySize> storeKey{};
std::array<std::uint8_t, 2 * envelopeIvSize> storeIv{}; // the first 16 bytes are the IV
bool keyDrawn = false;

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch())
        .count();
}

// Wraps a time into the 32 bits that the integer log calls are given: 2147483648 comes out as
// -2147483648. The expiry arithmetic itself stays in 64 bits.
std::int32_t low32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xffffffff));
}

// Letter case is ignored, so "Demo" and "demo" name the same entry.
int findChannel(const char* channel) {
    for (int i = 0; i < valueEntries; ++i) {
        const auto& entry = entries[static_cast<std::size_t>(i)];
        if (entry.channel && equalsIgnoringCase(*entry.channel, channel))
            return i;
    }
    return -1;
}

int findFree() {
    for (int i = 0; i < valueEntries; ++i)
        if (!entries[static_cast<std::size_t>(i)].channel)
            return i;
    return -1;
}

// Makes room in a full store: clears every entry whose expiry has passed (the entries without
// expiry count as passed) and gives the last one cleared, or -1.
int clearExpired() {
    const std::int64_t now = nowSeconds();
    int last = -1;
    for (int i = 0; i < valueEntries; ++i) {
        // Strictly less, so an entry that expires in this very second stays. The loop goes on
        // after a hit: with entries 2 and 5 past their time, both are emptied and 5 is returned.
        if (entries[static_cast<std::size_t>(i)].expiry < now) {
            clearValueEntry(i);
            last = i;
        }
    }
    return last;
}

// Whether the origin may replace the entry: it has expired, or its domain list allows the origin.
bool mayReplace(const ValueEntry& entry, const char* origin);

// Empties the unlock list however the reading ends.
struct UnlockListReset {
    UnlockListReset() = default;
    // A copy would empty the list once more at its own end, possibly in the middle of another
    // check.
    UnlockListReset(const UnlockListReset&) = delete;
    UnlockListReset& operator=(const UnlockListReset&) = delete;
    ~UnlockListReset() { setUnlockURL(""); }
};

bool mayReplace(const ValueEntry& entry, const char* origin) {
    // Unlike in clearExpired, an expiry of 0 does not count as passed here: such an entry still
    // has to pass the domain check.
    if (entry.expiry != 0 && entry.expiry < nowSeconds())
        return true;
    const UnlockListReset resetOnExit;
    setUnlockURL(entry.domainList.c_str());
    unlock(origin);
    // The flag is read into the return value before resetOnExit is destroyed, so emptying the list
    // cannot change the outcome.
    return unlockFlag();
}

} // namespace

bool resetValueStore() {
    for (int i = 0; i < valueEntries; ++i)
        clearValueEntry(i);
    // If either draw fails, keyDrawn stays false and the next storeValue tries again.
    keyDrawn = randomBytes(storeKey.data(), storeKey.size()) &&
               randomBytes(storeIv.data(), storeIv.size());
    return keyDrawn;
}

void clearValueEntry(int index) {
    if (index < 0 || index >= valueEntries)
        return;
    ValueEntry& entry = entries[static_cast<std::size_t>(index)];
    // Overwritten first, because the assignment below gives up the buffer and its bytes are then
    // out of reach.
    if (entry.cipher)
        platform::wipeWithRandom(entry.cipher->data(), entry.cipher->size());
    entry = ValueEntry{};
}

int storeValue(const char* channel, const char* domainList, int timeoutMinutes, const char* value,
               const char* origin) {
    if (channel == nullptr) {
        QUILLAR_LOG_NULL("channel");
        return ResultCode::badParameter;
    }
    if (domainList == nullptr) {
        QUILLAR_LOG_NULL("domain_list");
        return ResultCode::badParameter;
    }
    if (value == nullptr) {
        QUILLAR_LOG_NULL("value");
        return ResultCode::badParameter;
    }
    if (origin == nullptr) {
        QUILLAR_LOG_NULL("domain");
        return ResultCode::badParameter;
    }
    if (timeoutMinutes < 0)
        return ResultCode::badParameter;
    // A list the URL check cannot use would leave the value unreadable for everybody.
    if (!isUsableDomainList(domainList)) {
        logWarning("QuillarValue domain list refused: ", domainList);
        return ResultCode::badParameter;
    }
    if (!keyDrawn && !resetValueStore()) {
        QUILLAR_LOG_NOMEM();
        return ResultCode::badParameter;
    }

    int index = findChannel(channel);
    // The index test comes first, so a new channel, with index -1, never reaches the array access.
    if (index >= 0 && !mayReplace(entries[static_cast<std::size_t>(index)], origin)) {
        logWarning("QuillarValue write refused: ", origin);
        return ResultCode::channelRefused;
    }
    if (index < 0)
        index = findFree();
    // Tried last because it also drops values without expiry, which must not happen while a free
    // entry exists.
    if (index < 0)
        index = clearExpired();
    if (index < 0) {
        logWarning("QuillarValue: ", "Full");
        return ResultCode::valueStoreFull;
    }
    const bool stored = guardAllocation(
        [&] {
            ValueEntry& entry = entries[static_cast<std::size_t>(index)];
            // A replaced entry keeps the spelling of its first write; only a free one takes the
            // name.
            if (!entry.channel)
                entry.channel = channel;
            entry.domainList = domainList;
            entry.timeoutMinutes = timeoutMinutes;
            // Widened before multiplying: 2147483647 minutes are 128849018820 seconds, too many
            // for 32 bits. A timeout of 5 gives now + 300.
            entry.expiry =
                timeoutMinutes != 0 ? nowSeconds() + 60 * std::int64_t{timeoutMinutes} : 0;
            if (entry.cipher)
                platform::wipeWithRandom(entry.cipher->data(), entry.cipher->size());
            entry.cipher = encryptEnvelope(value, storeKey.data(), storeIv.data());
            if (!entry.cipher)
                QUILLAR_LOG_NOMEM();
            return true;
        },
        false);
    if (!stored)
        clearValueEntry(index); // half written: nothing of it stays
    return 0;
}

std::optional<std::string> readValue(const char* channel, const char* origin) {
    // Stands before the first return, so the refusals below empty the list as well.
    const UnlockListReset resetOnExit;
    if (channel == nullptr) {
        QUILLAR_LOG_NULL("channel");
        return std::string();
    }
    if (origin == nullptr) {
        QUILLAR_LOG_NULL("domain");
        return std::string();
    }
    const int index = findChannel(channel);
    if (index < 0) {
        logWarning("QuillarValue no current channel", channel);
        return std::string();
    }
    ValueEntry& entry = entries[static_cast<std::size_t>(index)];

    // Comes before the expiry is touched, so an origin that is refused cannot keep a value alive.
    setUnlockURL(entry.domainList.c_str());
    unlock(origin);
    if (!unlockFlag()) {
        logWarning("QuillarValue url check fail", origin);
        return std::string();
    }

    if (entry.expiry == 0) {
        logNormal("QuillarValue: ", "No expired time");
    } else {
        const std::int64_t now = nowSeconds();
        logNormalInt("QuillarValue current_time: ", low32(now));
        // The expired entry is refused but not cleared; it keeps its place until a later write or
        // a reset removes it.
        if (entry.expiry < now) {
            logWarning("QuillarValue: ", "Timeout");
            logWarningInt("QuillarValue expired_time: ", low32(entry.expiry));
            return std::string();
        }
        // Counts from this read, not from the old expiry: with 10 minutes, a read at second 1000
        // moves the expiry to 1600.
        entry.expiry = now + 60 * std::int64_t{entry.timeoutMinutes};
        logNormalInt("QuillarValue update expired_time: ", low32(entry.expiry));
    }

    // Stays without a value if the entry has no cipher, which callers can tell apart from the
    // empty string of a refusal.
    std::optional<std::string> plain;
    if (entry.cipher)
        plain = decryptEnvelope(entry.cipher->data(), entry.cipher->size(), storeKey.data(),
                                storeIv.data());
    if (!plain)
        QUILLAR_LOG_NOMEM();
    return plain;
}

} // namespace quillar::service
