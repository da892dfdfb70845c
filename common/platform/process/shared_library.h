// Shared libraries loaded at run time, each load with its own symbols kept local.
#pragma once

#include <string>

namespace quillar::platform {

// A loaded shared library: owns the handle, closes it once.
class SharedLibrary {
  public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads the file with its own symbols kept local; error receives the loader's reason.
    static SharedLibrary open(const std::string& path, std::string& error);
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    void* symbol(const char* name) const;
    // True when the loader let the library go; error receives its reason otherwise.
    bool close(std::string& error);

  private:
    void* handle_ = nullptr;
};

} // namespace quillar::platform
