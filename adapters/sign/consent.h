// The per-user consent list: the origins that the user allowed, with "Allow always", to use the
// certificates without asking again.
//
// The file holds one origin per line ("scheme://host[:port]", printable ASCII without blanks);
// blanks around it, blank lines and lines starting with "#" are ignored, a line may end in
// CR LF, a UTF-8 byte order mark at the start is skipped. Origins compare without regard to
// ASCII letter case. The reader is bounded: a file over 1 MiB, a line over 2 KiB, more than
// 10,000 entries, a control byte, a line that is no origin, a file that is not a regular file
// (a symbolic link among others), one of another user or one that other users may change, each
// make the list unusable with a problem text, never a crash. A list that is unusable is never
// written: add() refuses it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillar::sign {

inline constexpr std::size_t maxConsentFileBytes = 1024 * 1024;
inline constexpr std::size_t maxConsentLineBytes = 2048;
inline constexpr std::size_t maxConsentEntries = 10000;

// An origin as the list holds it: "scheme://host[:port]" (scheme: a letter, then letters,
// digits, "+", "-", "."), printable ASCII without blanks, no path, query, fragment or user,
// at most maxConsentLineBytes bytes.
bool isConsentOrigin(std::string_view text);

struct ConsentListText {
    bool usable = false;
    std::vector<std::string> origins; // as written, in file order; empty when unusable
    std::string problem;              // when unusable, e.g. "line 12 is longer than 2048 bytes"
};

// The list's text read; no file needed.
ConsentListText parseConsentList(std::string_view text);

enum class ConsentState { approved, notApproved, unusable };

struct ConsentLookup {
    ConsentState state = ConsentState::unusable;
    std::string problem; // for unusable: what is wrong with the file, naming it
};

class ConsentList {
  public:
    explicit ConsentList(std::filesystem::path file);

    const std::filesystem::path& file() const noexcept { return file_; }

    // Reads the file each time (another session may have added to it). A missing file is an
    // empty list: notApproved.
    ConsentLookup lookup(const std::string& origin) const;

    // Adds the origin, keeping the others and every other line as they are: writes a new file
    // (mode 0600) beside the old one and renames it into place, under a lock on the folder
    // (made, mode 0700, when missing). True when the origin is on the list afterwards (also
    // when it already was); false with the problem when the origin is no origin, the list is
    // unusable or full, or the file cannot be written.
    bool add(const std::string& origin, std::string& problem);

  private:
    std::filesystem::path file_;
};

} // namespace quillar::sign
