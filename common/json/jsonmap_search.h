// The map's binary search, for the map's own lookups and their tests; everyone else reads
// through getJsonMapRawValue and getJsonMapValue.
#pragma once

#include <optional>
#include <string>

#include <quillar/jsonmap.h>

namespace quillar {

// Searches the entries from low to high (inclusive) for the key, letter case ignored. Nothing
// when the bounds leave the used entries or the key is absent; an entry without a text value
// gives its binary data.
std::optional<std::string> BinarySearchQuillarJsonMap(const JsonMap* map, int low, int high,
                                                      const char* key);

} // namespace quillar
