// Parsing, searching, changing and writing the request/answer map.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <quillar/jsonmap.h>

namespace quillar {

inline constexpr int jsonMapTokens = 257;
// setJsonMapValue when a missing argument or a failed allocation left the map unchanged.
inline constexpr int jsonMapNotSet = -1;
// The "Error json: " line shows at most this many bytes of a refused text.
inline constexpr std::size_t jsonErrorTextShown = 1024;

// The key order of the map: ASCII letters folded to lower case, then byte order.
int compareJsonKeys(const char* left, const char* right) noexcept;
// Restores that order over the used entries (unstable).
void sortJsonMap(JsonMap* map);

JsonMap* parseJsonMap(const char* text);
JsonMap* newJsonMap();
void destroyJsonMap(JsonMap** holder);

struct JsonMapDeleter {
    void operator()(JsonMap* map) const noexcept { destroyJsonMap(&map); }
};
using JsonMapPtr = std::unique_ptr<JsonMap, JsonMapDeleter>;

// 0 on success; ResultCode::mapFull when a new key finds no room (an error line names the
// key); jsonMapNotSet when an argument is missing or memory ran out.
int setJsonMapValue(JsonMap* map, const char* key, const char* value);
// "result" as the code's decimal text.
int setJsonMapResult(JsonMap* map, int code);
// The stored value as it stands (no parameter flags applied).
std::optional<std::string> getJsonMapRawValue(const JsonMap* map, const char* key);
// The value after the parameter flags are applied.
std::optional<std::string> getJsonMapValue(const JsonMap* map, const char* key);
bool getJsonMapBool(const JsonMap* map, const char* key);
int getJsonMapInt(const JsonMap* map, const char* key);
std::optional<std::string> serializeJsonMap(const JsonMap* map);
void displayParameters(const JsonMap* map);

} // namespace quillar
