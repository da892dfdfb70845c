// Domain lists with "*" wildcards, and the check of one origin against them.
#pragma once

#include <cstddef>

namespace quillar::service {

// Bounds that keep the regular-expression engine's time and stack small: a domain longer than
// any real origin is not a URL, and a list with an entry longer than a host name can be, or
// with more entries than a page needs, is refused as a whole.
inline constexpr std::size_t maxDomainLength = 2048;
inline constexpr std::size_t maxListEntryLength = 255;
inline constexpr std::size_t maxListEntries = 64;

void setUnlockURL(const char* domainList);
void unlock(const char* domain);
bool unlockFlag();

// Whether a domain list can be checked against at all: setUnlockURL takes it and its patterns
// form a valid expression. Writes no log line.
bool isUsableDomainList(const char* domainList);

} // namespace quillar::service
