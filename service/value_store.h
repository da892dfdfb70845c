// Values that pages leave under a channel name, kept only in memory and only encrypted.
#pragma once

#include <optional>
#include <string>

namespace quillar::service {

inline constexpr int valueEntries = 16;

// Draws a new store key and IV and clears every entry (at start, from initSessionArea).
bool resetValueStore();
void clearValueEntry(int index);
// 0, 61005 (missing or bad parameter) or 61019 (full).
int storeValue(const char* channel, const char* domainList, int timeoutMinutes, const char* value);
// The value (empty when refused), or nothing when it cannot be decrypted (61001).
std::optional<std::string> readValue(const char* channel, const char* origin);

} // namespace quillar::service
