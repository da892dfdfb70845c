// Shared libraries (DLLs) through LoadLibraryExW, GetProcAddress and FreeLibrary.
#include "platform/process/shared_library.h"

#include <windows.h>

#include <utility>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {

namespace {

bool isAbsolute(const std::wstring& path) {
    const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool share = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
                       (path[1] == L'\\' || path[1] == L'/');
    return drive || share;
}

} // namespace

SharedLibrary SharedLibrary::open(const std::string& path, std::string& error) {
    SharedLibrary library;
    const std::optional<std::wstring> name = win::widePath(path);
    if (!name) {
        error = path + ": not a valid file name";
        return library;
    }
    // A full path: the libraries it needs are looked for beside it first. Anything else is
    // looked for only in the program's folder and the system folder, never in the working
    // folder or on PATH.
    const DWORD flags = isAbsolute(*name)
                            ? LOAD_WITH_ALTERED_SEARCH_PATH
                            : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    // No "insert the disk" or "entry point not found" box for a library that cannot load.
    DWORD previousMode = 0;
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                                            &previousMode) != FALSE;
    HMODULE module = ::LoadLibraryExW(name->c_str(), nullptr, flags);
    const DWORD failure = ::GetLastError();
    if (quiet)
        ::SetThreadErrorMode(previousMode, nullptr);
    if (module == nullptr) {
        error = path + ": " + win::errorText(failure);
        return library;
    }
    library.handle_ = module;
    return library;
}

void* SharedLibrary::symbol(const char* name) const {
    return handle_ != nullptr ? win::procedure<void*>(static_cast<HMODULE>(handle_), name)
                              : nullptr;
}

bool SharedLibrary::close(std::string& error) {
    if (handle_ == nullptr)
        return true;
    if (!::FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)))) {
        error = win::errorText(::GetLastError());
        return false;
    }
    return true;
}

} // namespace quillar::platform
