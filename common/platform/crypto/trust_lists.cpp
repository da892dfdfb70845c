// Listing, PEM and profiles.ini texts, read line by line.
#include "platform/crypto/trust_lists.h"

#include <algorithm>
#include <filesystem>

#include "base/ascii.h"

namespace quillar::platform {

namespace {

// Calls take(line) for every line, without its line end.
template <typename Take> void forEachLine(std::string_view text, Take take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        take(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Trust attributes: three fields of flag letters separated by two commas.
bool isTrustColumn(std::string_view token) {
    if (std::count(token.begin(), token.end(), ',') != 2)
        return false;
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return c == ',' || isAsciiLetter(c); });
}

} // namespace

std::vector<std::string> databaseNicknames(std::string_view listing) {
    std::vector<std::string> nicknames;
    forEachLine(listing, [&](std::string_view line) {
        line = trimmed(line);
        const std::size_t gap = line.find_last_of(" \t");
        if (gap == std::string_view::npos)
            return;
        const std::string_view trust = line.substr(gap + 1);
        const std::string_view nickname = trimmed(line.substr(0, gap));
        // The header's second line ("SSL,S/MIME,JAR/XPI") has a slash and no nickname.
        if (!nickname.empty() && isTrustColumn(trust))
            nicknames.emplace_back(nickname);
    });
    return nicknames;
}

std::vector<std::string> certificateBodies(std::string_view text) {
    std::vector<std::string> bodies;
    std::string body;
    bool inside = false;
    forEachLine(text, [&](std::string_view line) {
        line = trimmed(line);
        if (line == "-----BEGIN CERTIFICATE-----") {
            inside = true;
            body.clear();
        } else if (line == "-----END CERTIFICATE-----") {
            if (inside && !body.empty())
                bodies.push_back(body);
            inside = false;
        } else if (inside) {
            for (const char c : line)
                if (asciiBlanks.find(c) == std::string_view::npos)
                    body.push_back(c);
        }
    });
    return bodies;
}

std::vector<std::string> profileFolders(std::string_view profilesIni,
                                        const std::string& iniFolder) {
    struct Entry {
        std::string path;
        bool relative = true;
    };
    std::vector<Entry> entries;
    bool inProfile = false;
    forEachLine(profilesIni, [&](std::string_view line) {
        line = trimmed(line);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            return;
        if (line.front() == '[') {
            inProfile = line.starts_with("[Profile") && line.back() == ']';
            if (inProfile)
                entries.emplace_back();
            return;
        }
        const std::size_t equals = line.find('=');
        if (!inProfile || equals == std::string_view::npos)
            return;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Path")
            entries.back().path = std::string(value);
        else if (key == "IsRelative")
            entries.back().relative = value != "0";
    });

    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    for (const Entry& entry : entries) {
        if (entry.path.empty())
            continue;
        const fs::path path(entry.path);
        if (!entry.relative) {
            if (path.is_absolute())
                folders.push_back(path.lexically_normal().string());
            continue;
        }
        if (path.is_absolute())
            continue;
        const fs::path joined = (fs::path(iniFolder) / path).lexically_normal();
        const fs::path inside = joined.lexically_relative(fs::path(iniFolder).lexically_normal());
        if (inside.empty() || *inside.begin() == "..")
            continue;
        folders.push_back(joined.string());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

} // namespace quillar::platform
