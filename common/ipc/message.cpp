// Records: building, writing out, reading back, hashing and verifying.
#include "ipc/message.h"

#include <cstring>
#include <new>
#include <string_view>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/secure_zero.h"
#include "ipc/testing.h"
#include "log/log.h"
#include "platform/system/clock.h"
#include "toolbox/json_value.h"
#include "toolbox/numbers.h"
#include "toolbox/text.h"

namespace quillar {

namespace {

// Builds, writes, reads and checks the records that travel over the window path. A sender goes
// through createMessage, which stamps the time and hashes the fields with the shared secret, and
// then messageToJson. A receiver goes through parseMessage, which judges nothing, and then
// verifyMessage, which checks the age and computes the hash again. Both ends must agree on the
// secret, the order of the hashed parts, the time formula and the key names, or records are
// refused.
constexpr std::string_view sharedSecret = QUILLAR_IPC_SECRET;
static_assert(sharedSecret.size() == 71, "the shared secret is 71 bytes");

constexpr std::size_t timeTextRoom = 19;
// The time is up to 16 hex digits cut into groups of 3, 4, 4 and 5. Each shift is four bits for
// every digit to the right of the group: 13 digits follow the first, so 52, then 9 give 36, and 5
// give 20. The three tables must change together.
constexpr std::array<std::size_t, 4> segmentStart{0, 3, 7, 11};
constexpr std::array<std::size_t, 4> segmentLength{3, 4, 4, 5};
constexpr std::array<unsigned, 4> segmentShift{52, 36, 20, 0};
// In the unit of currentTimeValue, which is seconds.
constexpr std::uint64_t maxAge = 2;

// messageToJson writes fields between quotes without escaping, so a quote or backslash inside one
// would break the text.
bool fitsWireForm(std::string_view text) {
    return text.find_first_of("\"\\") == std::string_view::npos;
}

bool fieldFitsWireForm(const std::optional<std::string>& text) {
    return !text || fitsWireForm(std::string_view(*text));
}

// The view points into the record's own string and must not outlive it. An unset field hashes the
// same as an empty one.
std::string_view orEmpty(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

std::string joinedTime(const QuillarMessage& record) {
    std::string time;
    for (const std::string& segment : record.timeSegments)
        time += segment;
    return time;
}

// Holds the hash input (which contains the secret) and wipes it on every way out.
class WipedBuffer {
  public:
    // Room is reserved up front because a later reallocation would free a block still holding the
    // secret, out of reach of the destructor's wipe.
    explicit WipedBuffer(std::size_t room) { text_.reserve(room); }
    ~WipedBuffer() { secureZero(text_.data(), text_.capacity()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // Appends without growing past the reserved room, so no copy of the secret is left behind.
    void append(std::string_view part) {
        const std::size_t n = std::min(part.size(), text_.capacity() - text_.size());
        text_.append(part.substr(0, n));
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

} // namespace

std::string_view ipcSecretForTesting() {
    return sharedSecret;
}

// For example "14d3a2f1" becomes "14d", "3a2f", "1" and an empty segment. The test on the start
// keeps substr from throwing on a short text.
std::array<std::string, 4> splitTimeText(const std::string& timeText) {
    std::array<std::string, 4> segments;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segmentStart[i] < timeText.size())
            segments[i] = timeText.substr(segmentStart[i], segmentLength[i]);
    return segments;
}

// Sender and receiver must use the same formula, since verifyMessage subtracts one side's value
// from the other's. Gives 0 when the local time cannot be had.
std::uint64_t currentTimeValue() {
    platform::LocalTime local{};
    if (!platform::toLocalTime(platform::now(), local))
        return 0;
    const std::int64_t years = local.year - 1900;
    const bool leap = (years % 4 == 0 && years % 100 != 0) || years % 400 == 0;
    const std::uint64_t yearLength = leap ? 31622400u : 31536000u;
    const std::uint64_t inMonth = static_cast<std::uint64_t>(
        ((local.day * 24 + local.hour) * 60 + local.minute) * 60 + local.second);
    return static_cast<std::uint64_t>(years - 115) * yearLength + inMonth;
}

std::optional<std::string> computeMessageHash(const QuillarMessage* record) {
    if (record == nullptr) {
        QUILLAR_LOG_NULL("inputMessage");
        return std::nullopt;
    }
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            // The order is part of the agreement between both ends: changing it makes every hash
            // differ from that of a program still using the old order.
            const std::array<std::string_view, 9> parts{orEmpty(record->from),
                                                        orEmpty(record->to),
                                                        record->timeSegments[0],
                                                        record->timeSegments[1],
                                                        record->timeSegments[2],
                                                        record->timeSegments[3],
                                                        sharedSecret,
                                                        orEmpty(record->instruction),
                                                        orEmpty(record->message)};
            std::size_t room = 0;
            for (const std::string_view part : parts)
                room += part.size();
            // The room is the exact sum of the parts, so append has no reason to cut any of them.
            WipedBuffer input(room);
            for (const std::string_view part : parts)
                input.append(part);
            std::array<unsigned char, 64> digest{};
            const int status = gnutls_hash_fast(GNUTLS_DIG_SHA512, input.text().data(),
                                                input.text().size(), digest.data());
            if (status != GNUTLS_E_SUCCESS)
                return std::nullopt;
            static constexpr char hexDigits[] = "0123456789ABCDEF";
            std::string hex;
            hex.reserve(digest.size() * 2);
            // The high half of the byte comes first, so 0xA7 gives "A7". Upper case matters,
            // because verifyMessage compares the hash as text.
            for (const unsigned char byte : digest) {
                hex += hexDigits[byte >> 4];
                hex += hexDigits[byte & 0x0F];
            }
            secureZero(digest.data(), digest.size());
            return hex;
        },
        std::nullopt);
}

MessagePtr createMessage(const char* from, const char* to, const char* instruction) {
    if (from == nullptr || to == nullptr || instruction == nullptr) {
        QUILLAR_LOG_NULL(from == nullptr ? "inputFrom"
                         : to == nullptr ? "inputTo"
                                         : "inputInstruction");
        return nullptr;
    }
    if (!fitsWireForm(std::string_view(from)) || !fitsWireForm(std::string_view(to)) ||
        !fitsWireForm(std::string_view(instruction))) {
        logWarning("QuillarMessage create: ", "Field holds a quote or backslash");
        return nullptr;
    }
    return guardAllocation(
        [&]() -> MessagePtr {
            auto record = std::make_unique<QuillarMessage>();
            record->from = from;
            record->to = to;
            record->instruction = instruction;
            // Empty rather than unset, because messageToJson refuses a record whose message is
            // unset.
            record->message = std::string();
            record->timeSegments = splitTimeText(fmt::format("{:x}", currentTimeValue()));
            // Comes last, since the hash covers the fields and time segments set above; a later
            // change to one of them would make the record fail verification.
            record->hashValue = computeMessageHash(record.get());
            if (!record->hashValue)
                return nullptr;
            return record;
        },
        nullptr);
}

std::optional<std::string> messageToJson(const QuillarMessage* record) {
    if (record == nullptr) {
        QUILLAR_LOG_NULL("inputMessage");
        return std::nullopt;
    }
    // The instruction is missing from this test on purpose of the format below, which writes an
    // unset one as empty text.
    if (!record->from || !record->to || !record->message || !record->hashValue)
        return std::nullopt;
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            const std::string time = joinedTime(*record);
            // Checked again although createMessage did so, because a record may also come from
            // parseMessage or be filled in directly.
            if (!fieldFitsWireForm(record->from) || !fieldFitsWireForm(record->to) ||
                !fieldFitsWireForm(record->instruction) || !fieldFitsWireForm(record->message) ||
                !fitsWireForm(std::string_view(time)) || !fieldFitsWireForm(record->hashValue)) {
                logWarning("QuillarMessage to JSON: ", "Field holds a quote or backslash");
                return std::nullopt;
            }
            // Doubled braces are how fmt writes a literal brace. The key names must match those
            // parseMessage looks up.
            return fmt::format("{{\"From\":\"{}\", \"To\":\"{}\", \"Instruction\":\"{}\", "
                               "\"Message\":\"{}\", \"TimeValue\":\"{}\", \"HashValue\":\"{}\"}}",
                               *record->from, *record->to, orEmpty(record->instruction),
                               *record->message, time, *record->hashValue);
        },
        std::nullopt);
}

// A key that is not found leaves its field unset, and the record is still returned; the caller has
// to pass it to verifyMessage before using it.
MessagePtr parseMessage(const char* json) {
    if (json == nullptr) {
        QUILLAR_LOG_NULL("inputJSON");
        return nullptr;
    }
    return guardAllocation(
        [&]() -> MessagePtr {
            auto record = std::make_unique<QuillarMessage>();
            record->from = getJsonValue(json, "From");
            record->to = getJsonValue(json, "To");
            record->instruction = getJsonValue(json, "Instruction");
            record->message = getJsonValue(json, "Message");
            record->hashValue = getJsonValue(json, "HashValue");
            // The system's own senders never write more than 16 characters; a longer text is
            // refused rather than cut, so the record fails its time check.
            if (const auto time = getJsonValue(json, "TimeValue");
                time && time->size() <= timeTextRoom)
                record->timeSegments = splitTimeText(*time);
            return record;
        },
        nullptr);
}

// Checks the age first, so a stale record is refused without computing a hash, and then the hash
// over the fields as received.
bool verifyMessage(const QuillarMessage* record) {
    if (record == nullptr)
        return false;
    const std::uint64_t now = currentTimeValue();
    std::string joined = joinedTime(*record);
    joined.resize(std::min<std::size_t>(joined.size(), 16));
    // The sender writes the time without leading zeros, so the digits are moved to the right end
    // of 16 places, where each segment has its fixed shift.
    const std::optional<std::string> aligned = rightAlign16(joined.c_str());
    if (!aligned)
        return false;
    std::uint64_t messageTime = 0;
    const std::array<std::string, 4> segments = splitTimeText(*aligned);
    // For "0000000014d3a2f1" the segments are 000, 0000, 014d and 3a2f1; 0x14d shifted by 20 bits
    // plus 0x3a2f1 gives 0x14d3a2f1 again.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::int32_t value = parseHex(segments[i].c_str());
        messageTime += static_cast<std::uint64_t>(static_cast<std::int64_t>(value))
                       << segmentShift[i];
    }
    // The subtraction is unsigned, so a time ahead of this clock is refused too: 100 - 101 wraps
    // to the largest 64-bit value, far above 2. With now at 100, times 98 to 100 pass.
    if (now - messageTime > maxAge) {
        logWarning("QuillarMessage now time value: ", fmt::format("{:x}", now).c_str());
        logWarning("QuillarMessage message time value: ", fmt::format("{:x}", messageTime).c_str());
        logWarning("QuillarMessage verify fail: ", "Replay attack");
        return false;
    }
    const std::optional<std::string> hash = computeMessageHash(record);
    if (!hash)
        return false;
    // A record that came without a hash fails here.
    if (record->hashValue && *hash == *record->hashValue) {
        logNormal("QuillarMessage verify state: ", "Success");
        return true;
    }
    logWarning("QuillarMessage verify state: ", "Fail");
    return false;
}

// Takes the record by value, so the caller has to move it in and is left with null; passing null
// is harmless.
void freeMessage(MessagePtr record) {
    record.reset();
}

} // namespace quillar
