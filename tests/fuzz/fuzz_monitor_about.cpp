// The About text's readers of outside input: Big5 component files, certdate.txt, the dates it
// holds and the language file's About template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "about_text.h"
#include "base/utf.h"
#include "platform/process/process.h"
#include "platform/system/codepage.h"

namespace fs = std::filesystem;
using namespace quillar;

namespace {

// The files the fuzzer writes stay in one private folder, removed at exit.
const fs::path& sandbox() {
    static const fs::path* folder = [] {
        auto* made =
            new fs::path(fs::temp_directory_path() /
                         ("quillar-fuzz-monitor-about-" + std::to_string(platform::processId())));
        fs::create_directories(*made / "components");
        fs::permissions(*made, fs::perms::owner_all);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(sandbox(), ignored);
        });
        return made;
    }();
    return *folder;
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool validUtf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t at = 0; at < text.size();)
        if (!nextCodePoint(text, at, ignored))
            return false;
    return true;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// "YYYY-MM-DD", and in debug mode " hh:mm:ss (UTC+hhmm)" after it.
bool wellFormedDate(std::string_view text, bool debugMode) {
    if (text.size() != (debugMode ? 30u : 10u) || !digits(text, 0, 4) || text[4] != '-' ||
        !digits(text, 5, 2) || text[7] != '-' || !digits(text, 8, 2))
        return false;
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    const int day = (text[8] - '0') * 10 + (text[9] - '0');
    if (text.substr(0, 4) == "0000" || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    if (!debugMode)
        return true;
    return text[10] == ' ' && digits(text, 11, 2) && text[13] == ':' && digits(text, 14, 2) &&
           text[16] == ':' && digits(text, 17, 2) && text.substr(19, 5) == " (UTC" &&
           (text[24] == '+' || text[24] == '-') && digits(text, 25, 4) && text[29] == ')';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = platform::big5ToUtf8(input);
    if (!validUtf8(decoded) || (size > 0 && decoded.empty()))
        __builtin_trap();

    for (const bool debugMode : {false, true})
        if (!wellFormedDate(monitor::formatCertDate(input, debugMode), debugMode))
            __builtin_trap();

    const fs::path certFile = sandbox() / "certdate.txt";
    writeFile(certFile, input);
    const std::optional<monitor::CertDates> dates = monitor::readCertFile(certFile.string());
    if (!dates || dates->notBefore.find('\n') != std::string::npos ||
        dates->notAfter.find('\n') != std::string::npos ||
        dates->notBefore.size() + dates->notAfter.size() > size)
        __builtin_trap();

    const fs::path components = sandbox() / "components";
    writeFile(components / "FDisplayName.txt", input);
    writeFile(components / "FVersion.txt", input);
    const std::string list = monitor::buildComponentList(components.string(), "Version:");
    if (list.size() > monitor::componentListRoom || !list.ends_with(" \n") || !validUtf8(list))
        __builtin_trap();

    // Values that hold placeholders themselves must neither loop nor be lost.
    monitor::AboutValues values;
    values.componentList = list;
    values.serverVersion = "=ServerVersion=";
    values.publisher = "=ThisYear=";
    values.thisYear = input.substr(0, 16);
    values.certNotBefore = dates->notBefore;
    const std::string filled = monitor::fillAboutText(input, values);
    if (input.find('=') == std::string::npos && filled != input)
        __builtin_trap();
    return 0;
}
