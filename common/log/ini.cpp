// Reading one value of the log section from an ini file, line chunk by line chunk.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "log/log.h"
#include "platform/files/files.h"

namespace quillar {
namespace {

constexpr std::string_view sectionName = "KORVENTAQuillar";
constexpr std::size_t outsideChunk = 255;

// Reads at most `limit` characters, stopping after a line end, like fgets. The chunk is the
// text up to its first zero byte, as a C reader would see it. False at the end of the file.
bool readChunk(std::FILE* file, std::size_t limit, std::string& chunk) {
    chunk.clear();
    while (chunk.size() < limit) {
        const int c = std::fgetc(file);
        if (c == EOF)
            break;
        chunk += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (chunk.empty())
        return false;
    chunk.resize(std::strlen(chunk.c_str()));
    return true;
}

// A header is "[name]" with blanks allowed around the brackets and the name; the name is empty
// when the line is no header.
std::string_view sectionOf(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']')
        return {};
    return trimmed(line.substr(1, line.size() - 2));
}

// The value after the "=": line ends removed from its end, and the text between a leading
// quote and the last matching quote when it is quoted.
std::string_view valueOf(std::string_view value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    const auto first = value.find_first_not_of(" \t");
    if (first != std::string_view::npos && (value[first] == '"' || value[first] == '\'')) {
        const auto last = value.rfind(value[first]);
        if (last > first)
            return value.substr(first + 1, last - first - 1);
    }
    return value;
}

} // namespace

int readLogIniValue(const char* key, char* buffer, std::size_t size, const char* iniPath) {
    if (!iniPath)
        return logIniUnreadable;
    if (!key) {
        QUILLAR_LOG_NULL("key");
        return logNoKey;
    }
    if (!buffer || size == 0) {
        QUILLAR_LOG_NULL("buffer");
        return logValueTooLong;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::openFile(iniPath, "r"),
                                                         std::fclose);
    if (!file)
        return logIniUnreadable;

    std::string chunk;
    bool inSection = false;
    while (!inSection) {
        if (!readChunk(file.get(), outsideChunk, chunk))
            return logNoSection;
        inSection = equalsIgnoringCase(sectionOf(chunk), sectionName);
    }

    // Inside the section a chunk is no longer than the value's room: a key line must fit in it.
    const std::size_t room = size - 1;
    const std::string_view wanted(key);
    while (readChunk(file.get(), room, chunk)) {
        const std::string_view line(chunk);
        if (!sectionOf(line).empty())
            return logNoKey; // the next section begins
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == ';')
            continue;
        const auto equals = line.find('=', start);
        if (equals == std::string_view::npos ||
            !equalsIgnoringCase(line.substr(start, equals - start), wanted))
            continue;
        const std::string_view value = valueOf(line.substr(equals + 1));
        if (value.size() > size - 1)
            return logValueTooLong;
        std::memcpy(buffer, value.data(), value.size());
        buffer[value.size()] = '\0';
        return 0;
    }
    return logNoKey;
}

} // namespace quillar
