// Value lookup in a flat JSON object (the IPC records), with a fresh 64-token table per call.
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#define JSMN_STATIC
#include <jsmn.h>

#include "log.h"
#include "toolbox.h"

namespace quillar {

namespace {

constexpr unsigned int tokenRoom = 64;

std::string_view tokenText(std::string_view json, const jsmntok_t& token) {
    return json.substr(static_cast<std::size_t>(token.start),
                       static_cast<std::size_t>(token.end - token.start));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> getJsonValue(const char* inputJSONObj, const char* key) {
    if (inputJSONObj == nullptr) {
        QUILLAR_LOG_NULL("inputJSONObj");
        return std::nullopt;
    }
    if (key == nullptr) {
        QUILLAR_LOG_NULL("key");
        return std::nullopt;
    }
    try {
        const std::string_view json(inputJSONObj);
        // Token positions are ints; a longer text cannot be a record.
        if (json.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::nullopt;
        }
        jsmn_parser parser;
        jsmn_init(&parser);
        jsmntok_t tokens[tokenRoom];
        const int count = jsmn_parse(&parser, json.data(), json.size(), tokens, tokenRoom);
        if (count < 2) {
            return std::nullopt;
        }
        // Keys sit at the odd positions of a flat object: {key, value, key, value, ...}.
        for (int i = 1; i + 1 < count; i += 2) {
            const std::string_view name = tokenText(json, tokens[i]);
            if (name.empty() || !equalIgnoringCase(name, key)) {
                continue;
            }
            auto value =
                replaceAll(std::string(tokenText(json, tokens[i + 1])).c_str(), "\\\"", "\"");
            return value;
        }
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

} // namespace quillar
