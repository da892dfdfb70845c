/* The key/value map through which every request and answer passes between the service and an
 * adapter library. Adapters receive it by address and read and write it in place; every text
 * in it is allocated with the C runtime's malloc/calloc and released with free. */
#ifndef QUILLAR_JSONMAP_H
#define QUILLAR_JSONMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QUILLAR_LAYOUT_ASSERT(condition, message) static_assert(condition, message)
#else
#define QUILLAR_LAYOUT_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#define QUILLAR_JSONMAP_CAPACITY 128

typedef struct QuillarJsonEntry {
    char* key;        /* never null in a used entry */
    char* value;      /* may be null */
    void* binaryData; /* may be null; never freed by the map */
    uint32_t binaryLength;
} QuillarJsonEntry;

typedef struct JsonMap {
    QuillarJsonEntry entries[QUILLAR_JSONMAP_CAPACITY]; /* sorted by key, letter case ignored */
    char* sourceText; /* copy of the parsed text, null in maps built by a program */
    int32_t count;    /* entries in use, from index 0 */
} JsonMap;

#if UINTPTR_MAX == 0xFFFFFFFFu
/* With 32-bit pointers the layout is the fixed 2056-byte block that existing adapters read. */
QUILLAR_LAYOUT_ASSERT(sizeof(QuillarJsonEntry) == 16, "entry is 16 bytes");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, value) == 4, "value at 4");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, binaryData) == 8, "binaryData at 8");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, binaryLength) == 12,
                      "binaryLength at 12");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(JsonMap, sourceText) == 2048, "sourceText at 2048");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(JsonMap, count) == 2052, "count at 2052");
QUILLAR_LAYOUT_ASSERT(sizeof(JsonMap) == 2056, "map is 2056 bytes");
#else
/* Wider pointers cannot serve the 32-bit adapters; such a build keeps the field order with
 * native widths, so an adapter built for it reads the same fields in the same places. */
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, key) == 0, "key first");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, value) == sizeof(char*),
                      "value right after key");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, binaryData) == 2 * sizeof(char*),
                      "binaryData right after value");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(QuillarJsonEntry, binaryLength) ==
                          2 * sizeof(char*) + sizeof(void*),
                      "binaryLength right after binaryData");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(JsonMap, entries) == 0, "entries first");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(JsonMap, sourceText) ==
                          QUILLAR_JSONMAP_CAPACITY * sizeof(QuillarJsonEntry),
                      "sourceText right after the entries");
QUILLAR_LAYOUT_ASSERT(__builtin_offsetof(JsonMap, count) ==
                          __builtin_offsetof(JsonMap, sourceText) + sizeof(char*),
                      "count right after sourceText");
#endif

#undef QUILLAR_LAYOUT_ASSERT

#ifdef __cplusplus
}
#endif

#endif
