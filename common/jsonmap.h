// Parsing, searching, changing and writing the request/answer map.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <quillar/jsonmap.h>

namespace quillar {

inline constexpr int jsonMapTokens = 257;

JsonMap* parseJsonMap(const char* inputJsonStr);
JsonMap* newJsonMap();
void destroyJsonMap(JsonMap** holder);

struct JsonMapDeleter {
    void operator()(JsonMap* map) const noexcept { destroyJsonMap(&map); }
};
using JsonMapPtr = std::unique_ptr<JsonMap, JsonMapDeleter>;

// 0 on success; a map that is full refuses a new key (see the source for the line it writes).
int setJsonMapValue(JsonMap* inputQuillarJson, const char* inputKey, const char* inputValue);
int setJsonMapResult(JsonMap* inputQuillarJson, int code);
std::optional<std::string> BinarySearchQuillarJsonMap(const JsonMap* map, int low, int high,
                                                      const char* key);
// The stored value as it stands (no parameter flags applied).
std::optional<std::string> getJsonMapRawValue(const JsonMap* map, const char* key);
// The value after the parameter flags are applied.
std::optional<std::string> getJsonMapValue(const JsonMap* map, const char* key);
bool getJsonMapBool(const JsonMap* map, const char* key);
int getJsonMapInt(const JsonMap* map, const char* key);
std::optional<std::string> serializeJsonMap(const JsonMap* map);
void displayParameters(const JsonMap* map);

} // namespace quillar
