// Memory for secrets: locked in RAM, left out of core dumps, and the process kept
// non-dumpable (no core file, no ptrace by the same user) while any such block exists.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace quillar::platform {

class SecureBlock {
  public:
    // A zeroed block of at least size bytes; null when no memory could be mapped. The
    // process stays non-dumpable until the last block is gone.
    static std::unique_ptr<SecureBlock> create(std::size_t size);
    ~SecureBlock(); // wipes with random bytes, unlocks, unmaps
    SecureBlock(const SecureBlock&) = delete;
    SecureBlock& operator=(const SecureBlock&) = delete;

    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // False when the pages could not be locked (for example a low RLIMIT_MEMLOCK); the block
    // is usable, but may reach swap.
    bool locked() const noexcept { return locked_; }
    // Overwrites the whole block with random bytes (zeros when no random source answers).
    void wipe() noexcept;

  private:
    SecureBlock(char* data, std::size_t size, bool locked) noexcept;
    char* data_;
    std::size_t size_;
    bool locked_;
};

// Whether the process may be dumped or traced by its user right now. On Windows, where the
// system writes no dump of its own for our programs and has no such switch, whether our own
// crash handler may put the process's memory into a dump: false while any block exists.
bool processDumpable() noexcept;

enum class PrivateReadStatus { ok, missing, notRegular, notOwner, openToOthers, tooLarge, failed };

struct PrivateRead {
    PrivateReadStatus status = PrivateReadStatus::failed;
    std::unique_ptr<SecureBlock> block; // the file's bytes and a zero byte, when ok
    std::size_t length = 0;
};

// Reads a file that only this user may touch straight into a secure block. Refused unless it
// is a regular file (no symbolic link) owned by the effective user with no group or other
// permission bits, and at most maxSize bytes long. The checks are made on the open file.
// On Windows: a file (no folder, device or reparse point) whose owner is the process's user
// and whose access list grants no right to anyone but that user, SYSTEM and the
// Administrators.
PrivateRead readPrivateFile(const std::string& path, std::size_t maxSize);

// A text for a refusal, for log lines ("not a regular file", ...).
const char* privateReadText(PrivateReadStatus status) noexcept;

} // namespace quillar::platform
