// The About box's text: the installed components, the certificate's dates and the placeholders.
#pragma once

#include <optional>
#include <string>

namespace quillar::monitor {

// Files the component installers leave below the copy path: "<name>DisplayName.txt" and
// "<name>Version.txt", both Big5 text.
inline constexpr const char* displayNameSuffix = "DisplayName.txt";
inline constexpr const char* versionSuffix = "Version.txt";
// Most text the component list holds; the lines that would go past it are left out.
inline constexpr std::size_t componentListRoom = 16 * 1024;
// Most bytes read of one component file.
inline constexpr std::size_t componentFileRoom = 511;

// One line "<display name> <textVersion><version> \n" per component found below the folder (in
// the order the folder lists them; each folder descended only while the list is still empty, as
// installers leave the files at one level), decoded from Big5 to UTF-8. An empty text for a
// missing folder (with the warning "Parameter dirn is null at ...").
std::string buildComponentList(const std::string& folder, const std::string& textVersion);

struct CertDates {
    std::string notBefore; // seconds since 1970 as the file holds them
    std::string notAfter;
};

// The two lines of certdate.txt ("NotBefore: ", "NotAfter: " log lines); nothing (and
// "QuillarMonitor readCertFile: Failed") when the file cannot be opened.
std::optional<CertDates> readCertFile(const std::string& path);
// readCertFile of the copy path's certdate.txt, with its log lines.
std::optional<CertDates> getCertDate(const std::string& copyPath);

// The seconds text as a local date: "YYYY-MM-DD", or in debug mode "YYYY-MM-DD hh:mm:ss
// (UTC+hhmm)". Leading blanks and a sign are accepted, reading stops at the first other
// character, no digits give 0; values beyond 2038 (and far beyond) are shown as they are.
std::string formatCertDate(const std::string& seconds, bool debugMode);

// The values of the placeholders.
struct AboutValues {
    std::string componentList;
    std::string quillarName = "KORVENTAQuillar";
    std::string serverVersion;
    std::string monitorVersion;
    std::string publisher;
    std::string thisYear;
    std::string certNotBefore = "null";
    std::string certNotAfter = "null";
};

// The template with every placeholder replaced, every occurrence, letter case counting, in the
// order "=QuillarName=", "=ServerVersion=", "=MonitorVersion=", "=Publisher=", "=ThisYear=",
// "=CertNotBefore=", "=CertNotAfter=", then "=InstallerVersion=".
std::string fillAboutText(std::string aboutTemplate, const AboutValues& values);

} // namespace quillar::monitor
