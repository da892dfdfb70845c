// Texts the trust stores speak: a certificate tool's listing, PEM blocks and a browser's profile
// list. Pure text work, so the parsers can be fed anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillar::platform {

// The nicknames of a certificate database listing: one entry per line after the header, the
// nickname first (it may hold blanks) and the trust attributes ("C,,", "u,u,u", ",,") last.
// Lines of any other shape are skipped.
std::vector<std::string> databaseNicknames(std::string_view listing);

// The Base64 bodies of the text's certificate blocks (between the BEGIN CERTIFICATE and END
// CERTIFICATE lines), every blank and line end removed, so that two texts of the same
// certificate give the same body.
std::vector<std::string> certificateBodies(std::string_view text);

// The profile folders a browser's profiles.ini lists: the Path of every [Profile...] section,
// below iniFolder when IsRelative is 1 (the default), as it stands otherwise. Paths that would
// leave iniFolder through "..", and empty ones, are skipped.
std::vector<std::string> profileFolders(std::string_view profilesIni, const std::string& iniFolder);

} // namespace quillar::platform
