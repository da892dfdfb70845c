// Value lookup in a flat JSON object (the IPC records), with a fresh 64-token table per call.
#include "toolbox/json_value.h"

#include <climits>
#include <string_view>

#define JSMN_STATIC
#include <jsmn.h>

#include "base/ascii.h"
#include "log/log.h"
#include "toolbox/text.h"

namespace quillar {

namespace {

constexpr unsigned int tokenRoom = 64;

std::string_view tokenText(std::string_view json, const jsmntok_t& token) {
    return json.substr(static_cast<std::size_t>(token.start),
                       static_cast<std::size_t>(token.end - token.start));
}

} // namespace

std::optional<std::string> getJsonValue(const char* jsonObject, const char* key) {
    if (jsonObject == nullptr) {
        QUILLAR_LOG_NULL("inputJSONObj");
        return std::nullopt;
    }
    if (key == nullptr) {
        QUILLAR_LOG_NULL("key");
        return std::nullopt;
    }
    const std::string_view json(jsonObject);
    // Token positions are ints; a longer text cannot be a record.
    if (json.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[tokenRoom];
    const int count = jsmn_parse(&parser, json.data(), json.size(), tokens, tokenRoom);
    // Keys sit at the odd positions of a flat object: {key, value, key, value, ...}.
    for (int i = 1; i + 1 < count; i += 2) {
        const std::string_view name = tokenText(json, tokens[i]);
        if (!name.empty() && equalsIgnoringCase(name, key)) {
            return guardAllocation(
                [&] {
                    return replaceAll(std::string(tokenText(json, tokens[i + 1])).c_str(), "\\\"",
                                      "\"");
                },
                std::nullopt);
        }
    }
    return std::nullopt;
}

} // namespace quillar
