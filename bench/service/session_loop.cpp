// The floor of a session's cost: copy the adapter library into a private folder, load it, look
// up its entry point, unload it and delete the copy, as the service does for each session.
//   quillar_session_loop <adapter library> <folder for the copy> <count>
// Prints "loop <count> <mean microseconds per session>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process/shared_library.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <adapter library> <copy folder> <count>\n", argv[0]);
        return 2;
    }
    const fs::path library = argv[1];
    const fs::path copy = fs::path(argv[2]) / library.filename();
    const long count = std::atol(argv[3]);
    fs::create_directories(copy.parent_path());
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
        std::string error;
        quillar::platform::SharedLibrary loaded =
            quillar::platform::SharedLibrary::open(copy, error);
        if (!loaded || loaded.symbol("callJsonMapMethod") == nullptr) {
            std::fprintf(stderr, "session loop: %s does not load: %s\n", copy.c_str(),
                         error.c_str());
            return 1;
        }
        if (!loaded.close(error)) {
            std::fprintf(stderr, "session loop: unload failed: %s\n", error.c_str());
            return 1;
        }
        fs::remove(copy);
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    std::printf("loop %ld %.1f\n", count, spent.count() / static_cast<double>(count));
    return 0;
}
