// Signed inter-process records: the record, its one-line JSON text, its time value and hash.
// A receiver accepts a record only while its stamp is at most two seconds old and the hash
// recomputed over its fields (and the secret every program shares) matches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillar {

struct QuillarMessage {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> instruction;
    std::optional<std::string> message;
    // The time text, cut at characters 0-2, 3-6, 7-10 and 11-15; a part past its end is empty.
    std::array<std::string, 4> timeSegments;
    std::optional<std::string> hashValue;
};

using MessagePtr = std::unique_ptr<QuillarMessage>;

// A new stamped and hashed record with an empty Message. Null when a text is missing, holds a
// quote or backslash (it would break the wire form), or memory runs out.
MessagePtr createMessage(const char* from, const char* to, const char* instruction);

// {"From":"..", "To":"..", "Instruction":"..", "Message":"..", "TimeValue":"..", "HashValue":".."}
// Null when From, To, Message or HashValue is missing, or a field holds a quote or backslash.
// A missing Instruction is written as the empty text.
std::optional<std::string> messageToJson(const QuillarMessage* record);

// The record read from a flat JSON object (keys without regard to letter case). Absent keys
// leave their fields missing. A TimeValue longer than 19 characters is refused: the time stays
// empty, so the record fails the time check. Null for a missing text.
MessagePtr parseMessage(const char* json);

// Time check (now - t, unsigned, at most 2) and hash check; false for a missing record.
bool verifyMessage(const QuillarMessage* record);

// SHA-512 over From, To, the time text, the secret, Instruction and Message, as 128 upper-case
// hexadecimal digits. A missing field counts as the empty text.
std::optional<std::string> computeMessageHash(const QuillarMessage* record);

// Seconds from the local calendar: (years - 115) * Y + ((day * 24 + hour) * 60 + min) * 60 + sec,
// years counted from 1900 and Y the length of a leap or common year by the rule applied to years.
// The month takes no part. 0 when the local time cannot be read.
std::uint64_t currentTimeValue();

// The four segments of a time text (characters past the 16th are dropped).
std::array<std::string, 4> splitTimeText(const std::string& timeText);

// Releases the record and its texts; a null record is allowed.
void freeMessage(MessagePtr record);

} // namespace quillar
