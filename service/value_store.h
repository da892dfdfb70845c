// Values that pages leave under a channel name, kept only in memory and only encrypted.
#pragma once

#include <optional>
#include <string>

namespace quillar::service {

inline constexpr int valueEntries = 16;

// Draws a new store key and IV and clears every entry (at start, from initSessionArea).
bool resetValueStore();
void clearValueEntry(int index);
// Stores the value for the origin that sends it: 0, ResultCode::badParameter (missing or bad
// parameter, or a domain list that cannot be checked), ResultCode::valueStoreFull, or
// ResultCode::channelRefused when the channel holds an unexpired value whose domain list does
// not allow the origin.
int storeValue(const char* channel, const char* domainList, int timeoutMinutes, const char* value,
               const char* origin);
// The value (empty when refused), or nothing when it cannot be decrypted (61001).
std::optional<std::string> readValue(const char* channel, const char* origin);

} // namespace quillar::service
