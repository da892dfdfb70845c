// Log ini files of any content: the three values read into their rooms, and the core
// configured from the file and reset again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/log.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;

namespace {

// Everything the fuzzer's configurations may write stays in one private folder: the working
// folder (for relative log paths) and the state folder (for the default log file).
const fs::path& sandbox() {
    static const fs::path* folder = [] {
        auto* made = new fs::path(
            fs::temp_directory_path() /
            ("quillar-fuzz-log-ini-" + std::to_string(quillar::platform::processId())));
        fs::create_directories(*made);
        ::setenv("XDG_STATE_HOME", made->c_str(), 1);
        fs::current_path(*made); // corpus and artifact paths must therefore be absolute
        std::atexit([] {
            std::error_code ignored;
            fs::current_path(fs::temp_directory_path(), ignored);
            fs::remove_all(sandbox(), ignored);
        });
        return made;
    }();
    return *folder;
}

void clearSandbox(const fs::path& keep) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(sandbox(), ignored))
        if (entry.path() != keep)
            fs::remove_all(entry.path(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path ini = sandbox() / "fuzz.ini";
    std::ofstream(ini, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    char file[128], maxSize[64], level[16];
    const struct {
        const char* key;
        char* buffer;
        std::size_t room;
    } reads[] = {{"Log File", file, sizeof file},
                 {"Log MaxSize", maxSize, sizeof maxSize},
                 {"Log Level", level, sizeof level}};
    for (const auto& read : reads) {
        std::memset(read.buffer, 'Z', read.room);
        if (quillar::readLogIniValue(read.key, read.buffer, read.room, ini.c_str()) == 0 &&
            std::strlen(read.buffer) >= read.room)
            std::abort(); // a value must fit its room with its terminator
    }

    // A configured core writes its "Log Enable" line to the configured file; only relative
    // names (inside the sandbox) and the default file are let through.
    const bool pathReadable =
        quillar::readLogIniValue("Log File", file, sizeof file, ini.c_str()) == 0;
    if (!pathReadable || (!std::strchr(file, '/') && std::strcmp(file, "..") != 0)) {
        quillar::initLog(ini.c_str());
        quillar::writeLog(5, "fuzz line");
        quillar::resetLog();
        clearSandbox(ini);
    }
    return 0;
}
