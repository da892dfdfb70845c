// The unlock list and flag, and the check of an origin against the list.
#include "url_check.h"

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "log/log.h"

namespace quillar::service {

namespace {

// Turns a semicolon-separated list of host patterns into regular expression text and keeps one
// flag that tells whether an accepted origin has been seen. setUnlockURL must run first: it lowers
// the flag and stores the escaped entries, which unlock later joins into one expression and
// matches against the host of the given origin. isUsableDomainList takes the same building steps
// on a candidate list without touching the stored state. The list and the flag have no lock of
// their own, so callers must serialise these calls.
std::vector<std::string> unlockList;
bool unlocked = false;

// Scheme, then a dotted IPv4 address or host labels of at most 63 characters, an optional slash
// and an optional port; an origin with a path fails.
constexpr const char* urlSyntax =
    R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)";

// libstdc++'s default matcher recurses once per input character and backtracks without
// bound; its polynomial (breadth-first) matcher walks the input in a loop and visits each
// pattern state once per character. Only a yes or no is needed, so no groups are captured.
std::regex::flag_type matchFlags(bool ignoreCase) {
    std::regex::flag_type flags = std::regex::ECMAScript | std::regex::nosubs;
#if defined(__GLIBCXX__)
    flags |= std::regex_constants::__polynomial;
#endif
    if (ignoreCase)
        flags |= std::regex::icase;
    return flags;
}

const std::regex& urlPattern() {
    static const std::regex pattern(urlSyntax, matchFlags(true));
    return pattern;
}

std::vector<std::string> splitAtSemicolons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(';', start);
        // Without a further semicolon the rest is taken, so "a;;b" gives "a", "" and "b", and
        // empty text gives one empty part.
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// The search resumes behind the inserted text; otherwise the asterisk within "\S*" would be found
// again without end.
void replaceEvery(std::string& text, const std::string& search, const std::string& replacement) {
    for (std::size_t at = text.find(search); at != std::string::npos;
         at = text.find(search, at + replacement.size()))
        text.replace(at, search.size(), replacement);
}

std::vector<std::string> buildList(const std::string& text) {
    std::vector<std::string> entries;
    for (const std::string& part : splitAtSemicolons(text)) {
        std::string entry(trimmed(part));
        // A leading or trailing dot gains a wildcard: ".example.com" becomes "*.example.com", and
        // "10.0." becomes "10.0.*".
        if (!entry.empty() && entry.front() == '.')
            entry = "*" + entry;
        if (!entry.empty() && entry.back() == '.')
            entry.push_back('*');
        if (entry.empty())
            continue;
        // The length includes an added asterisk. Exceeding either limit throws, which discards the
        // whole list rather than shortening it.
        if (entry.size() > maxListEntryLength)
            throw std::length_error("url check list entry longer than " +
                                    std::to_string(maxListEntryLength) + " characters");
        if (entries.size() == maxListEntries)
            throw std::length_error("url check list longer than " + std::to_string(maxListEntries) +
                                    " entries");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// An entry's pattern: "*" stands for any run of non-blanks, "." for itself.
void escape(std::string& entry) {
    replaceEvery(entry, "*", "\\S*");
    replaceEvery(entry, ".", "\\.");
}

// One group per pattern, each with or without one trailing slash.
std::string alternationOf(const std::vector<std::string>& patterns) {
    std::string alternation;
    for (const std::string& pattern : patterns) {
        std::string_view body = pattern;
        // The entry's own slash goes because an optional one is appended: "a\.com/" and "b" give
        // "(a\.com\/?)|(b\/?)".
        if (!body.empty() && body.back() == '/')
            body.remove_suffix(1);
        alternation.append("(").append(body).append("\\/?)|");
    }
    // Drops the last bar, which would otherwise add an empty alternative.
    if (!alternation.empty())
        alternation.pop_back();
    return alternation;
}

} // namespace

bool isUsableDomainList(const char* domainList) {
    if (domainList == nullptr)
        return false;
    try {
        std::vector<std::string> entries = buildList(domainList);
        for (std::string& entry : entries)
            escape(entry);
        // Compiled only to see whether it throws; a list of blanks alone has nothing to compile
        // and counts as usable.
        if (!entries.empty()) [[maybe_unused]]
            const std::regex compiled(alternationOf(entries), matchFlags(true));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void setUnlockURL(const char* domainList) {
    // Cleared before any check, so a null, empty or rejected list also withdraws an earlier
    // unlock.
    unlocked = false;
    unlockList.clear();
    if (domainList == nullptr) {
        QUILLAR_LOG_NULL("domainList");
        return;
    }
    if (*domainList == '\0')
        return;
    try {
        std::vector<std::string> entries = buildList(domainList);
        logNormal("Enable url check list", "");
        for (std::string& entry : entries) {
            logNormal("Url check list: ", entry.c_str());
            escape(entry);
        }
        unlockList = std::move(entries);
    } catch (const std::exception& error) {
        unlockList.clear();
        logWarning("setUnlockURL exception: ", error.what());
    }
}

void unlock(const char* domain) {
    if (domain == nullptr) {
        QUILLAR_LOG_NULL("domain");
        return;
    }
    try {
        const std::string text(domain);
        // The length is tested first, so oversized text never reaches the matcher.
        if (text.size() > maxDomainLength || !std::regex_match(text, urlPattern())) {
            logWarning("[Warning] ", "Input domain is not url");
            return;
        }
        // Once raised, the flag stays up until the next setUnlockURL, whatever origins follow.
        if (unlocked || unlockList.empty())
            return;
        logNormal("Unlock original domain input: ", domain);

        const std::string alternation = alternationOf(unlockList);
        static const std::regex scheme(R"(https?:\/\/)", matchFlags(false));
        static const std::regex portAndRest(":.*", matchFlags(false));
        std::string host = std::regex_replace(text, scheme, "");
        host = std::regex_replace(host, portAndRest, "");

        // The whole host must match: "*.example.com" accepts "pay.example.com" but not
        // "example.com". An entry that is no valid expression throws here and leaves the flag
        // down.
        if (std::regex_match(host, std::regex(alternation, matchFlags(true))))
            unlocked = true;
    } catch (const std::exception& error) {
        logWarning("unlock exception: ", error.what());
    }
}

bool unlockFlag() {
    return unlocked;
}

} // namespace quillar::service
