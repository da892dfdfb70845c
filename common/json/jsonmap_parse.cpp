// Building a map from request text, and releasing it.
#include "json/jsonmap.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"

#define JSMN_STATIC
#include <jsmn.h>

namespace quillar {

namespace {

char* copyBytes(const char* begin, std::size_t length) {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, begin, length);
        copy[length] = '\0';
    }
    return copy;
}

// Replaces every occurrence of pattern, left to right, by one byte. The result is never longer
// than the input, so the text is rewritten in place.
std::size_t replaceWithByte(char* text, std::size_t length, const char* pattern, char byte) {
    const std::size_t patternLength = std::strlen(pattern);
    std::size_t read = 0;
    std::size_t write = 0;
    while (read < length) {
        if (length - read >= patternLength &&
            std::memcmp(text + read, pattern, patternLength) == 0) {
            text[write++] = byte;
            read += patternLength;
        } else {
            text[write++] = text[read++];
        }
    }
    text[write] = '\0';
    return write;
}

// Only these escapes are decoded, one whole pass each in this order; any other escape
// (an escaped backslash or slash, \b, \f, other \u sequences) stays as the page wrote it.
void unescapeValue(char* text, std::size_t length) {
    if (std::memchr(text, '\\', length) == nullptr)
        return;
    length = replaceWithByte(text, length, "\\r", '\r');
    length = replaceWithByte(text, length, "\\n", '\n');
    length = replaceWithByte(text, length, "\\t", '\t');
    length = replaceWithByte(text, length, "\\u000f", '\x0f');
    length = replaceWithByte(text, length, "\\u000e", '\x0e');
    length = replaceWithByte(text, length, "\\u001b", '\x1b');
    replaceWithByte(text, length, "\\\"", '"');
}

void logRefusedText(const char* text, std::size_t length) {
    logError("", "jsmn parse error");
    // A refused request can be large; the line shows its beginning only.
    std::string shown;
    try {
        shown.assign(text, std::min(length, jsonErrorTextShown));
    } catch (const std::bad_alloc&) {
    }
    logError("Error json: ", shown.c_str());
}

} // namespace

JsonMap* newJsonMap() {
    auto* map = static_cast<JsonMap*>(std::calloc(1, sizeof(JsonMap)));
    if (map == nullptr)
        QUILLAR_LOG_NOMEM();
    return map;
}

JsonMap* parseJsonMap(const char* text) {
    if (text == nullptr) {
        QUILLAR_LOG_NULL("inputJsonStr");
        return nullptr;
    }
    const std::size_t length = std::strlen(text);

    jsmntok_t tokens[jsonMapTokens];
    jsmn_parser parser;
    jsmn_init(&parser);
    // The tokenizer keeps offsets in int; a longer text cannot be a request.
    const int found = length < INT_MAX ? jsmn_parse(&parser, text, length, tokens, jsonMapTokens)
                                       : JSMN_ERROR_NOMEM;
    if (found < 2) {
        logRefusedText(text, length);
        return nullptr;
    }

    JsonMap* map = newJsonMap();
    if (map == nullptr)
        return nullptr;
    // Pairs are taken from the end; token 0 is the outer object.
    for (int i = found - 2; i > 0 && map->count < QUILLAR_JSONMAP_CAPACITY; i -= 2) {
        const jsmntok_t& keyToken = tokens[i];
        const jsmntok_t& valueToken = tokens[i + 1];
        char* key = copyBytes(text + keyToken.start,
                              static_cast<std::size_t>(keyToken.end - keyToken.start));
        if (key == nullptr) {
            QUILLAR_LOG_NOMEM();
            break;
        }
        const auto valueLength = static_cast<std::size_t>(valueToken.end - valueToken.start);
        char* value = copyBytes(text + valueToken.start, valueLength);
        if (value == nullptr) {
            QUILLAR_LOG_NOMEM();
            value = copyBytes("", 0);
        } else {
            unescapeValue(value, valueLength);
        }
        QuillarJsonEntry& entry = map->entries[map->count++];
        entry.key = key;
        entry.value = value;
    }
    sortJsonMap(map);

    map->sourceText = copyBytes(text, length);
    if (map->sourceText == nullptr)
        QUILLAR_LOG_NOMEM();
    return map;
}

void destroyJsonMap(JsonMap** holder) {
    if (holder == nullptr || *holder == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return;
    }
    JsonMap* map = *holder;
    const int used = std::clamp(map->count, 0, QUILLAR_JSONMAP_CAPACITY);
    for (int i = 0; i < used; ++i) {
        std::free(map->entries[i].key);
        std::free(map->entries[i].value);
    }
    std::free(map->sourceText);
    std::free(map);
    *holder = nullptr;
}

} // namespace quillar
