// Folders and files: where the program lives, the user's folders, and small text files.
#include "toolbox/files.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "log/log.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"

namespace quillar {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The rest of the open file's bytes, as they are.
std::string readAll(std::FILE* file) {
    std::string bytes;
    std::array<char, 4096> chunk{};
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        bytes.append(chunk.data(), got);
    return bytes;
}

} // namespace

std::string getProgramFolder() {
    return guardAllocation([] { return platform::executePath(); }, {});
}

std::string getUserTempPath() {
    return guardAllocation(
        [] {
            std::string path = platform::userTempPath();
            if (path.empty())
                std::printf("[ERROR] %s extract user temp folder fail at line %d in %s\n",
                            "getUserTempPath", __LINE__, __FILE__);
            return path;
        },
        {});
}

std::string getCopyPath(const char* name) {
    return guardAllocation(
        [&] {
            std::string path = platform::copyPath(name == nullptr ? "" : name);
            if (path.empty())
                logError("Get copy path: ", "Fail");
            return path;
        },
        {});
}

bool fileExists(const char* fileName) {
    if (fileName == nullptr) {
        QUILLAR_LOG_NULL("inputFileName");
        return false;
    }
    return guardAllocation(
        [&] {
            std::error_code error;
            const fs::file_status status = fs::status(platform::pathFromUtf8(fileName), error);
            if (error) {
                // Only a missing file or folder on the way means "no"; a refused look means "yes".
                return error != std::errc::no_such_file_or_directory &&
                       error != std::errc::not_a_directory;
            }
            return !fs::is_directory(status);
        },
        false);
}

std::optional<std::string> readTextFile(const char* path) {
    if (path == nullptr) {
        logWarning("", "inputPath is null");
        return std::nullopt;
    }
    return guardAllocation(
        [&]() -> std::optional<std::string> {
            std::error_code error;
            // A folder opens on Linux but is no file to read.
            const File file(fs::is_directory(platform::pathFromUtf8(path), error)
                                ? nullptr
                                : platform::openFile(path, "rb"));
            if (!file) {
                logWarning("", "Read file pointer is null");
                return std::nullopt;
            }
            const std::string text = readAll(file.get());
            // Lines written with CR LF are read with LF alone.
            std::string result;
            result.reserve(text.size());
            for (std::size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                    result.push_back(text[i]);
            if (result.empty())
                return std::nullopt;
            return result;
        },
        std::nullopt);
}

std::string readCertText(const char* path, bool& ok) {
    ok = false;
    if (path == nullptr)
        return {};
    return guardAllocation(
        [&] {
            const File file(platform::openFile(path, "rb"));
            if (!file)
                return std::string();
            const std::string bytes = readAll(file.get());
            // The lines joined, each without its line end (LF, or CR LF).
            std::string text;
            text.reserve(bytes.size());
            for (std::size_t start = 0; start < bytes.size();) {
                std::size_t end = bytes.find('\n', start);
                const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
                if (end == std::string::npos)
                    end = bytes.size();
                if (end > start && bytes[end - 1] == '\r')
                    --end;
                text.append(bytes, start, end - start);
                start = next;
            }
            // The file may hold the private key next to the certificate: never log a key.
            if (text.find("PRIVATE KEY") == std::string::npos)
                logNormal("QuillarParseCert cert: ", text.c_str());
            else
                logNormalInt("QuillarParseCert cert length: ",
                             static_cast<std::int32_t>(text.size()));
            ok = true;
            return text;
        },
        {});
}

bool writeTextFile(const char* path, const char* text) {
    if (path == nullptr || *path == '\0' || text == nullptr)
        return false;
    return platform::writePrivateFile(path, std::string_view(text));
}

bool appendCertHeader(const char* text) {
    if (text == nullptr)
        return false;
    // Binary, so that Windows writes the lines as given (LF), as on the other systems.
    File file(platform::openFile("Cert.h", "ab"));
    if (!file)
        return false;
    const std::size_t length = std::strlen(text);
    const bool written = std::fwrite(text, 1, length, file.get()) == length;
    return std::fclose(file.release()) == 0 && written;
}

bool copyFile(const char* source, const char* target) {
    if (source == nullptr || target == nullptr) {
        QUILLAR_LOG_NULL(source == nullptr ? "source" : "target");
        return false;
    }
    return guardAllocation(
        [&] {
            std::error_code error;
            // Without options the copy refuses an existing target and keeps the source's mode bits.
            if (!fs::copy_file(platform::pathFromUtf8(source), platform::pathFromUtf8(target),
                               fs::copy_options::none, error)) {
                logError("Copyfile failed: ", error.message().c_str());
                return false;
            }
            return true;
        },
        false);
}

} // namespace quillar
