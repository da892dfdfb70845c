// Shared libraries through dlopen(3).
#include "platform/process/shared_library.h"

#include <dlfcn.h>
#include <utility>

namespace quillar::platform {

// Loads a library, looks up its symbols and unloads it through one handle, which is null after a
// failed load or a close. RTLD_NOW resolves undefined symbols during the load, so a missing one
// fails here.
SharedLibrary SharedLibrary::open(const std::string& path, std::string& error) {
    SharedLibrary library;
    library.handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ == nullptr) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "unknown";
    }
    return library;
}

void* SharedLibrary::symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

bool SharedLibrary::close(std::string& error) {
    if (handle_ == nullptr)
        return true;
    // The handle is cleared before the result is known, so a failed dlclose is not repeated by the
    // destructor.
    const int status = ::dlclose(std::exchange(handle_, nullptr));
    if (status != 0) {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "unknown";
    }
    return status == 0;
}

} // namespace quillar::platform
