// What a loaded library's handle does on every system: closed when it goes, moved whole.
#include "platform/process/shared_library.h"

#include <string>
#include <utility>

namespace quillar::platform {

SharedLibrary::~SharedLibrary() {
    std::string ignored;
    close(ignored);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        std::string ignored;
        close(ignored);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

} // namespace quillar::platform
