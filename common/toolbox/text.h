// Text operations of the tool box. Texts that may be missing come in as (nullable) pointers; a
// missing one writes the null-parameter warning where noted and gives the failure value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillar {

std::optional<std::string> dupText(const char* text);
std::optional<std::string> toLowerCopy(const char* input);
// The bytes from start up to end (excluded), bounded by the text's end.
std::optional<std::string> subText(const char* text, std::size_t start, std::size_t end);
std::optional<std::string> replaceAll(const char* text, const char* search,
                                      const char* replacement);
bool startsWith(const char* prefix, const char* text);
std::vector<std::string> splitText(const char* text, const char* separator);
std::optional<std::string> rightAlign16(const char* text);
bool endsWithDisplayName(const char* text);

} // namespace quillar
