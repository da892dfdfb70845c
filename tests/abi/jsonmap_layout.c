/* Compiled (syntax only) for several targets by CTest: the public map header must give the
 * fixed 2056-byte block with 32-bit pointers and keep the field order with 64-bit pointers.
 * The checks here repeat the header's own on purpose, so that a change that drops or weakens
 * those still fails. Also compiled as C++ to cover the header's C++ branch. */
#include <quillar/jsonmap.h>

#ifdef __cplusplus
#define LAYOUT_CHECK(condition) static_assert(condition, #condition)
#else
#define LAYOUT_CHECK(condition) _Static_assert(condition, #condition)
#endif

#if defined(EXPECT_POINTER_BITS) && EXPECT_POINTER_BITS == 32
#if UINTPTR_MAX != 0xFFFFFFFFu
#error "this target was expected to have 32-bit pointers"
#endif
LAYOUT_CHECK(sizeof(QuillarJsonEntry) == 16);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, key) == 0);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, value) == 4);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, binaryData) == 8);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, binaryLength) == 12);
LAYOUT_CHECK(__builtin_offsetof(JsonMap, entries) == 0);
LAYOUT_CHECK(__builtin_offsetof(JsonMap, sourceText) == 2048);
LAYOUT_CHECK(__builtin_offsetof(JsonMap, count) == 2052);
LAYOUT_CHECK(sizeof(JsonMap) == 2056);
#elif defined(EXPECT_POINTER_BITS) && EXPECT_POINTER_BITS == 64
#if UINTPTR_MAX != 0xFFFFFFFFFFFFFFFFu
#error "this target was expected to have 64-bit pointers"
#endif
LAYOUT_CHECK(sizeof(QuillarJsonEntry) == 32);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, value) == 8);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, binaryData) == 16);
LAYOUT_CHECK(__builtin_offsetof(QuillarJsonEntry, binaryLength) == 24);
LAYOUT_CHECK(__builtin_offsetof(JsonMap, sourceText) == 4096);
LAYOUT_CHECK(__builtin_offsetof(JsonMap, count) == 4104);
#else
#error "EXPECT_POINTER_BITS must be 32 or 64"
#endif

/* The fields an adapter touches, used the way an adapter uses them. */
int quillarLayoutUse(JsonMap* map);
int quillarLayoutUse(JsonMap* map) {
    return map->count > 0 && map->entries[0].key != 0 && map->entries[0].binaryLength == 0u &&
           map->sourceText == 0;
}
