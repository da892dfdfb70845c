/* The key/value map through which every request and answer passes between the service and an
 * adapter library. Adapters receive it by address and read and write it in place; every text
 * in it is allocated with the C runtime's malloc/calloc and released with free. */
#ifndef QUILLAR_JSONMAP_H
#define QUILLAR_JSONMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLAR_JSONMAP_CAPACITY 128

typedef struct QuillarJsonEntry {
    char* key;            /* never null in a used entry */
    char* value;          /* may be null */
    void* binaryData;     /* may be null; never freed by the map */
    uint32_t binaryLength;
} QuillarJsonEntry;

typedef struct JsonMap {
    QuillarJsonEntry entries[QUILLAR_JSONMAP_CAPACITY]; /* sorted by key, letter case ignored */
    char* sourceText;     /* copy of the parsed text, null in maps built by a program */
    int32_t count;        /* entries in use, from index 0 */
} JsonMap;

#if UINTPTR_MAX == 0xFFFFFFFFu
/* With 32-bit pointers the layout is the fixed 2056-byte block. */
_Static_assert(sizeof(QuillarJsonEntry) == 16, "entry is 16 bytes");
_Static_assert(__builtin_offsetof(QuillarJsonEntry, value) == 4, "value at 4");
_Static_assert(__builtin_offsetof(QuillarJsonEntry, binaryData) == 8, "binaryData at 8");
_Static_assert(__builtin_offsetof(QuillarJsonEntry, binaryLength) == 12, "binaryLength at 12");
_Static_assert(__builtin_offsetof(JsonMap, sourceText) == 2048, "sourceText at 2048");
_Static_assert(__builtin_offsetof(JsonMap, count) == 2052, "count at 2052");
_Static_assert(sizeof(JsonMap) == 2056, "map is 2056 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
