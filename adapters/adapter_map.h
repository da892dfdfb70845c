// Reading the service's request map from inside an adapter, without the service's libraries.
#pragma once

#include <cstdlib>
#include <cstring>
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

// The service's key order: ASCII letters compared in lower case, byte by byte.
inline int compareKeys(const char* left, const char* right) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (;; ++left, ++right) {
        const int x = lower(static_cast<unsigned char>(*left));
        const int y = lower(static_cast<unsigned char>(*right));
        if (x != y || x == 0)
            return x - y;
    }
}

// Sets the key's value, adding the key in its sorted place when the map lacks it; false when
// the map is full or memory ran out. The texts are malloc'd, as the service frees them.
inline bool setMapValue(JsonMap* map, const char* key, const char* value) {
    if (map == nullptr || map->count < 0 || map->count > QUILLAR_JSONMAP_CAPACITY)
        return false;
    char* valueCopy = strdup(value);
    if (valueCopy == nullptr)
        return false;
    int at = 0;
    for (; at < map->count; ++at) {
        QuillarJsonEntry& entry = map->entries[at];
        const int order = compareKeys(entry.key != nullptr ? entry.key : "", key);
        if (order == 0) {
            std::free(entry.value);
            entry.value = valueCopy;
            return true;
        }
        if (order > 0)
            break;
    }
    char* keyCopy = strdup(key);
    if (keyCopy == nullptr || map->count == QUILLAR_JSONMAP_CAPACITY) {
        std::free(keyCopy);
        std::free(valueCopy);
        return false;
    }
    std::memmove(&map->entries[at + 1], &map->entries[at],
                 static_cast<std::size_t>(map->count - at) * sizeof(QuillarJsonEntry));
    map->entries[at] = QuillarJsonEntry{keyCopy, valueCopy, nullptr, 0};
    ++map->count;
    return true;
}

} // namespace quillar::adapters
