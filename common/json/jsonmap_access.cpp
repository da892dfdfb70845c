// Finding, reading and changing entries of the map.
#include "json/jsonmap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/result_code.h"
#include "log/log.h"
#include "json/jsonmap_search.h"
#include "json/params.h"

namespace quillar {

namespace {

// Reads and writes a fixed-size array of key/value entries kept in compareJsonKeys order, so that
// lookups can halve the range. A write copies its texts first, then replaces the value of an
// existing entry or appends a new one and restores the order with sortJsonMap. Reads run from the
// typed getters through getJsonMapValue, which applies the parameter flags, and getJsonMapRawValue
// to the binary search. Readers receive std::string copies, so a later write does not disturb a
// value already handed out.
int usedEntries(const JsonMap* map) {
    // Adapters write the map in place; a count they spoiled must not lead past the entries.
    return std::clamp(map->count, 0, QUILLAR_JSONMAP_CAPACITY);
}

char* copyText(const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}

bool equalsNoCase(const char* text, const char* expected) {
    return compareJsonKeys(text, expected) == 0;
}

} // namespace

int compareJsonKeys(const char* left, const char* right) noexcept {
    // A used entry always has a key, but adapters write the map in place.
    const auto* a = reinterpret_cast<const unsigned char*>(left != nullptr ? left : "");
    const auto* b = reinterpret_cast<const unsigned char*>(right != nullptr ? right : "");
    for (;; ++a, ++b) {
        // Folding to lower case puts '_' (0x5F) before the letters, and comparing as unsigned puts
        // bytes from 0x80 up after ASCII even where char is signed. Insertion and search must
        // share this order.
        const auto x = static_cast<unsigned char>(toLowerAscii(static_cast<char>(*a)));
        const auto y = static_cast<unsigned char>(toLowerAscii(static_cast<char>(*b)));
        // A key that is a prefix of another sorts first, because its ending zero is the smaller
        // byte: "pin" comes before "pin_x".
        if (x != y || x == 0)
            return x < y ? -1 : (x > y ? 1 : 0);
    }
}

void sortJsonMap(JsonMap* map) {
    const auto before = [](const QuillarJsonEntry& left, const QuillarJsonEntry& right) {
        return compareJsonKeys(left.key, right.key) < 0;
    };
    QuillarJsonEntry* first = map->entries;
    QuillarJsonEntry* last = first + usedEntries(map);
    // The code below looks at last - 1, which needs at least one entry.
    if (first == last)
        return;
    // After an insertion only the last entry is out of place: moving it in is enough. Anything
    // else (adapters write the map in place) gets a full sort.
    if (std::is_sorted(first, last - 1, before)) {
        // With keys a, c, d and a new b at the end, upper_bound finds c and the rotation gives a,
        // b, c, d. A new key that already belongs last is rotated onto itself.
        std::rotate(std::upper_bound(first, last - 1, *(last - 1), before), last - 1, last);
        return;
    }
    std::sort(first, last, before);
}

int setJsonMapValue(JsonMap* map, const char* key, const char* value) {
    if (map == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return jsonMapNotSet;
    }
    if (key == nullptr) {
        QUILLAR_LOG_NULL("inputKey");
        return jsonMapNotSet;
    }
    // Copied before the map is touched, so running out of memory changes nothing, and value may
    // even point into the entry about to be replaced. A null value is stored as null.
    char* valueCopy = nullptr;
    if (value != nullptr && (valueCopy = copyText(value)) == nullptr) {
        QUILLAR_LOG_NOMEM();
        return jsonMapNotSet;
    }
    const int used = usedEntries(map);
    // A front-to-back scan finds the key even when the entries are out of order, which the binary
    // search could not promise.
    for (int i = 0; i < used; ++i) {
        QuillarJsonEntry& entry = map->entries[i];
        if (equalsNoCase(entry.key, key)) {
            // The entry keeps its first key spelling and its place, so no sorting is needed.
            std::free(entry.value);
            entry.value = valueCopy;
            return 0;
        }
    }
    // Tested after the scan, so a full map still accepts new values for keys it already holds.
    if (used >= QUILLAR_JSONMAP_CAPACITY) {
        std::free(valueCopy);
        logError("JsonMap full, key refused: ", key);
        return ResultCode::mapFull;
    }
    char* keyCopy = copyText(key);
    if (keyCopy == nullptr) {
        std::free(valueCopy);
        QUILLAR_LOG_NOMEM();
        return jsonMapNotSet;
    }
    QuillarJsonEntry& entry = map->entries[used];
    // Both copies now belong to the map and are released by destroyJsonMap. After the sort below,
    // this reference may name a different entry.
    entry = QuillarJsonEntry{keyCopy, valueCopy, nullptr, 0};
    map->count = used + 1;
    sortJsonMap(map);
    return 0;
}

int setJsonMapResult(JsonMap* map, int code) {
    char text[16];
    // The longest int text, "-2147483648", takes 12 bytes with its ending zero, so 16 are enough.
    std::snprintf(text, sizeof text, "%d", code);
    return setJsonMapValue(map, "result", text);
}

std::optional<std::string> BinarySearchQuillarJsonMap(const JsonMap* map, int low, int high,
                                                      const char* key) {
    if (map == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return std::nullopt;
    }
    if (key == nullptr) {
        QUILLAR_LOG_NULL("Key");
        return std::nullopt;
    }
    const int count = usedEntries(map);
    // An empty map arrives here with high = -1 from getJsonMapRawValue and ends as not found.
    if (count == 0 || low < 0 || high < 0 || low >= count || high >= count)
        return std::nullopt;
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            for (;;) {
                // Both bounds stay within the used entries, so the division rounds down.
                const int mid = (low + high) / 2;
                const QuillarJsonEntry& entry = map->entries[mid];
                const int order = compareJsonKeys(entry.key, key);
                if (order == 0) {
                    // Text wins over binary data. A key with neither gives the same empty answer
                    // as an absent key.
                    if (entry.value != nullptr)
                        return std::string(entry.value);
                    if (entry.binaryData != nullptr)
                        return std::string(static_cast<const char*>(entry.binaryData),
                                           entry.binaryLength);
                    return std::nullopt;
                }
                // The last candidate has been compared by now. Searching a, c, e for d: mid 1
                // holds c, so low becomes 2; mid 2 holds e, the bounds have met and the search
                // ends.
                if (high <= low)
                    return std::nullopt;
                if (order < 0) {
                    if (mid + 1 >= count)
                        return std::nullopt;
                    low = mid + 1;
                } else {
                    if (mid - 1 < 0)
                        return std::nullopt;
                    high = mid - 1;
                }
            }
        },
        std::nullopt);
}

std::optional<std::string> getJsonMapRawValue(const JsonMap* map, const char* key) {
    if (map == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return std::nullopt;
    }
    return BinarySearchQuillarJsonMap(map, 0, usedEntries(map) - 1, key);
}

std::optional<std::string> getJsonMapValue(const JsonMap* map, const char* key) {
    if (key == nullptr) {
        QUILLAR_LOG_NULL("inputKey");
        return std::nullopt;
    }
    std::optional<std::string> stored = getJsonMapRawValue(map, key);
    if (!stored)
        return std::nullopt;
    // Decoding takes a C text, so binary data comes back only up to its first zero byte;
    // getJsonMapRawValue returns all of it.
    std::optional<std::string> decoded = guardAllocation(
        [&] { return std::optional<std::string>(decodeParameterValue(map, key, stored->c_str())); },
        std::nullopt);
    if (!decoded)
        return stored; // out of memory: the value as stored
    return decoded;
}

bool getJsonMapBool(const JsonMap* map, const char* key) {
    const std::optional<std::string> value = getJsonMapValue(map, key);
    // Only "true", in any letter case, counts: "1" gives false here although getJsonMapInt reads
    // it as 1.
    return value && equalsNoCase(value->c_str(), "true");
}

int getJsonMapInt(const JsonMap* map, const char* key) {
    const std::optional<std::string> value = getJsonMapValue(map, key);
    if (!value)
        return 0;
    const char* text = value->c_str();
    if (equalsNoCase(text, "true"))
        return 1;
    if (equalsNoCase(text, "false"))
        return 0;
    // The leading number as atoi reads it; beyond the int range it stays at the limit.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long number = 0;
    // The cap is one above INT_MAX so that "-2147483648" keeps its exact value, and it stops a
    // long digit run from overflowing number. "12ab" gives 12, and "abc" gives 0.
    for (; *text >= '0' && *text <= '9'; ++text)
        number = std::min(number * 10 + (*text - '0'), static_cast<long long>(INT_MAX) + 1);
    if (negative)
        return static_cast<int>(-number);
    return static_cast<int>(std::min(number, static_cast<long long>(INT_MAX)));
}

} // namespace quillar
