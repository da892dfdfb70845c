// Reading the service's request map from inside an adapter, without the service's libraries.
#pragma once

#include <strings.h>

#include <quillar/jsonmap.h>

namespace quillar::adapters {

// The value of key (letter case ignored), or "" when the map lacks it.
inline const char* mapValue(const JsonMap* map, const char* key) {
    if (map == nullptr)
        return "";
    for (int i = 0; i < map->count && i < QUILLAR_JSONMAP_CAPACITY; ++i) {
        const QuillarJsonEntry& entry = map->entries[i];
        if (entry.key != nullptr && strcasecmp(entry.key, key) == 0)
            return entry.value != nullptr ? entry.value : "";
    }
    return "";
}

inline bool sameName(const char* left, const char* right) {
    return left != nullptr && strcasecmp(left, right) == 0;
}

} // namespace quillar::adapters
