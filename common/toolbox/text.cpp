// Text operations of the tool box.
#include "toolbox/text.h"

#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "log/log.h"

namespace quillar {

// Copies, cuts, searches and splits C strings, with results that own their bytes. Null pointers
// are dealt with before a length or search call touches the text, and a result that needs memory
// is built inside guardAllocation with an empty or missing value as fallback. Lengths and
// positions count bytes, so a cut can fall inside a UTF-8 character.
std::optional<std::string> dupText(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    return guardAllocation([&] { return std::optional<std::string>(text); }, std::nullopt);
}

std::optional<std::string> toLowerCopy(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    return guardAllocation([&] { return std::optional<std::string>(lowerAsciiCopy(input)); },
                           std::nullopt);
}

// The range is bounded by the text's own end, so a range past it can never read beyond the
// caller's buffer.
std::optional<std::string> subText(const char* text, std::size_t start, std::size_t end) {
    if (text == nullptr || end < start)
        return std::nullopt;
    return guardAllocation(
        [&] {
            const std::size_t length = std::strlen(text);
            // Both ends are clamped to the length: "hello" with 3 and 10 gives "lo", and with 7
            // and 9 an empty text, which is distinct from the nullopt for null or reversed ends.
            const std::size_t from = start < length ? start : length;
            const std::size_t to = end < length ? end : length;
            return std::optional<std::string>(std::in_place, text + from, to - from);
        },
        std::nullopt);
}

std::optional<std::string> replaceAll(const char* text, const char* search,
                                      const char* replacement) {
    if (text == nullptr)
        return std::nullopt;
    return guardAllocation(
        [&] {
            const std::string_view source(text);
            const std::string_view what(search == nullptr ? "" : search);
            const std::string_view with(replacement == nullptr ? "" : replacement);
            std::optional<std::string> result(std::in_place);
            // An empty search text would match at the same place forever, since the loop below
            // advances by its length.
            if (what.empty()) {
                result->assign(source);
                return result;
            }
            std::size_t from = 0;
            for (std::size_t hit = source.find(what); hit != std::string_view::npos;
                 hit = source.find(what, from)) {
                result->append(source, from, hit - from);
                result->append(with);
                // Going on after the hit keeps matches from overlapping, and inserted text is not
                // searched again: "aaa" with "aa" replaced by "b" gives "ba".
                from = hit + what.size();
            }
            result->append(source, from);
            return result;
        },
        std::nullopt);
}

bool startsWith(const char* prefix, const char* text) {
    // This test comes first, so a null prefix matches even a null text, without a log entry.
    if (prefix == nullptr)
        return true;
    if (text == nullptr) {
        QUILLAR_LOG_NULL("inputMainString");
        return false;
    }
    return std::strncmp(prefix, text, std::strlen(prefix)) == 0;
}

std::vector<std::string> splitText(const char* text, const char* separator) {
    // An empty text gives no parts at all rather than one empty part, and an empty separator would
    // keep the loop below from advancing.
    if (text == nullptr || separator == nullptr || *text == '\0' || *separator == '\0')
        return {};
    return guardAllocation(
        [&] {
            std::vector<std::string> parts;
            const std::string_view source(text);
            const std::string_view cut(separator);
            std::size_t from = 0;
            // Neighbouring separators give empty parts: "a,,b," split at "," gives "a", "", "b"
            // and a closing "".
            for (std::size_t hit = source.find(cut); hit != std::string_view::npos;
                 hit = source.find(cut, from)) {
                parts.emplace_back(source.substr(from, hit - from));
                from = hit + cut.size();
            }
            if (from < source.size())
                parts.emplace_back(source.substr(from));
            else
                parts.emplace_back(); // the text ends with the separator: one empty part closes it
            return parts;
        },
        {});
}

std::optional<std::string> rightAlign16(const char* text) {
    if (text == nullptr) {
        QUILLAR_LOG_NULL("MainText");
        return std::nullopt;
    }
    return guardAllocation(
        [&] {
            // "abc" comes back with 13 spaces before it.
            std::optional<std::string> result(text);
            // A longer text is returned whole rather than cut: no caller passes one.
            if (result->size() < 16)
                result->insert(0, 16 - result->size(), ' ');
            return result;
        },
        std::nullopt);
}

bool endsWithDisplayName(const char* text) {
    if (text == nullptr)
        return false;
    static constexpr std::string_view suffix = "DisplayName.txt";
    const std::string_view value(text);
    // The bare suffix has 15 bytes and matches too; letter case counts.
    return value.size() > 14 && value.ends_with(suffix);
}

} // namespace quillar
