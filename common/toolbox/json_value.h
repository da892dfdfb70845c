// Value lookup in a flat JSON object, such as an inter-process record.
#pragma once

#include <optional>
#include <string>

namespace quillar {

// The value of the key (letter case ignored) in a flat JSON object; \" in it becomes ".
std::optional<std::string> getJsonValue(const char* jsonObject, const char* key);

} // namespace quillar
