// "-uninstalldetect" and "-delete", with library calls (no shell).
#include "uninstall.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_endings.h"
#include "base/product.h"
#include "ipc/channel.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "program/log_setup.h"
#include "program/program_names.h"
#include "root_ca.h"
#include "toolbox/commands.h"
#include "toolbox/files.h"
#include "worker_app.h"

namespace quillar::worker {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t argumentRoom = 511;
constexpr auto pollStep = std::chrono::milliseconds(1000);
constexpr auto retryPause = std::chrono::milliseconds(500);
constexpr int retries = 11;

bool matches(const std::string& name, const std::string& pattern) {
    if (pattern == "*")
        return true;
    const std::string suffix = pattern.substr(1);
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool uninstallerRunning() {
    return isProcessRunning(uninstallerProcess) || isProcessRunning(uninstallerCopyProcess);
}

// The command line after its first blank, at most 511 bytes.
std::string argumentText(const std::string& commandLine) {
    const std::size_t blank = commandLine.find(' ');
    if (blank == std::string::npos)
        return {};
    return commandLine.substr(blank + 1, argumentRoom);
}

// Removes the libraries lying directly in the copy path, hidden ones too.
void removeCopyPathLibraries() {
    const std::string copyPath = getCopyPath(productName);
    std::error_code error;
    for (fs::directory_iterator it(platform::pathFromUtf8(copyPath), error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() == librarySuffix && !it->is_directory(ignored))
            fs::remove(it->path(), ignored);
    }
}

// The path made absolute with its links resolved, as far as it exists, and without a final
// separator ("/a/b/" is the folder /a/b).
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path full = fs::weakly_canonical(path, error);
    if (error)
        full = fs::absolute(path, error).lexically_normal();
    if (!full.has_filename() && full.has_relative_path())
        full = full.parent_path();
    return full;
}

// Folders "-delete" never removes: the file system's root, the home folder and every folder
// above it.
bool isProtected(const fs::path& folder) {
    const fs::path candidate = resolved(folder);
    if (candidate.empty() || candidate == candidate.root_path())
        return true;
    const std::string homeFolder = platform::homePath();
    if (homeFolder.empty())
        return false;
    const fs::path home = resolved(platform::pathFromUtf8(homeFolder));
    const auto [homeEnd, candidateEnd] =
        std::mismatch(home.begin(), home.end(), candidate.begin(), candidate.end());
    return candidateEnd == candidate.end(); // the candidate is home or a folder above it
}

// Tries the removal up to eleven times, half a second apart.
bool removeWithRetries(const fs::path& path) {
    for (int attempt = 0; attempt < retries; ++attempt) {
        std::error_code error;
        if (fs::remove(path, error))
            return true;
        std::this_thread::sleep_for(retryPause);
    }
    return false;
}

} // namespace

std::optional<std::vector<std::string>> listFiles(const std::string& root,
                                                  const std::string& pattern) {
    std::vector<std::string> files;
    std::vector<fs::path> folders{platform::pathFromUtf8(root)};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) {
            logError(
                "",
                ("INVALID_HANDLE_VALUE at " + platform::utf8FromPath(folder / pattern)).c_str());
            return std::nullopt;
        }
        bool any = false;
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            const std::string name = platform::utf8FromPath(it->path().filename());
            if (!matches(name, pattern))
                continue;
            any = true;
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                folders.push_back(it->path());
            else
                files.push_back(platform::utf8FromPath(it->path()));
        }
        if (error) {
            logError("", "ERROR_NO_MORE_FILES");
            return std::nullopt;
        }
        // A search that finds nothing at all fails, as a pattern search of a folder does.
        if (!any) {
            logError(
                "",
                ("INVALID_HANDLE_VALUE at " + platform::utf8FromPath(folder / pattern)).c_str());
            return std::nullopt;
        }
    }
    return files;
}

int uninstallDetect(const std::string& commandLine, const std::string& logPrefix,
                    bool& selfDelete) {
    logNormal("", "Uninstall detect area");
    const std::string arguments = argumentText(commandLine);
    logNormal("CmdLine: ", arguments.c_str());
    // Blanks separate the arguments; double quotes keep a path with blanks in one.
    const std::vector<std::string> argv = platform::splitCommandLine(arguments);
    logNormalInt("SplitLength: ", static_cast<std::int32_t>(argv.size()));
    for (std::size_t i = 0; i < argv.size(); ++i) {
        std::string line = "[";
        line += std::to_string(i);
        line += "] = ";
        line += argv[i];
        logNormal("argv", line.c_str());
    }
    if (argv.size() != 2) {
        logWarning("Quillar uninstall detect: ", "Parameter error");
        closeDebugEvent();
        return parameterError;
    }
    selfDelete = true;

    for (int round = 0; round < 32 && uninstallerRunning(); ++round)
        std::this_thread::sleep_for(pollStep);
    std::this_thread::sleep_for(pollStep);

    const std::string root = platform::executePath();
    const auto all = listFiles(root, "*");
    if (!all) {
        logWarning("TotolFileList: ", "Detect error");
        return 0;
    }
    const auto libraries = [](const std::vector<std::string>& files) {
        return std::count_if(files.begin(), files.end(), [](const std::string& file) {
            return file.find(librarySuffix) != std::string::npos;
        });
    };
    const auto top = listFiles(root, libraryPattern);
    if (top) {
        const auto totalSize = static_cast<std::size_t>(libraries(*all));
        const auto mainSize = static_cast<std::size_t>(libraries(*top));
        logNormal("Uninstall detect result: ", ("TotolSize = " + std::to_string(totalSize) +
                                                " MainSize = " + std::to_string(mainSize))
                                                   .c_str());
        // Libraries below the top folder: a component is still installed.
        if (totalSize != mainSize) {
            logNormal("->", "MonitorStart");
            sendIPCMsgWin(logPrefix.c_str(), monitorChannel, instructionMonitorStart);
            return 0;
        }
    } else {
        logWarning("MainFileList: ", "Detect error");
        logWarning("MainFileList: ", "Uninstall mode");
    }

    logNormal("->", "Unstall");
    // The root of this installation leaves every trust store before the product goes.
    removeRootCACert();
    platform::startHidden({argv[0], "/S"}, false);
    removeCopyPathLibraries();
    return 0;
}

void deletePath(const std::string& commandLine, const std::string& runId, bool& selfDelete) {
    selfDelete = true;
    logNormal("", "Delete area");
    logNormal(__DATE__ " " __TIME__, "Start");
    const std::string argument = argumentText(commandLine);
    logNormal("CmdLine: ", argument.c_str());
    std::string target = argument;
    std::erase(target, '"');
    const std::string head = "[QuillarWorker-" + runId + "] ";
    logNormal((head + "Input: ").c_str(), argument.c_str());

    for (int round = 0; round < 30 && uninstallerRunning(); ++round) {
        if (round == 0)
            logNormal(head.c_str(), "NSIS uninstaller is running, wait");
        std::this_thread::sleep_for(pollStep);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    fs::path path = platform::pathFromUtf8(target);
    if (target.empty() || isProtected(path)) {
        logError("Delete refused: ", target.c_str());
        return;
    }
    // A folder (or a path ending in the folder separator) is removed as a folder; anything else, a
    // symbolic link included (the link goes, never what it points to), as a file.
    std::error_code error;
    const bool folder = !target.empty() && target.back() == platform::pathSeparator
                            ? true
                            : fs::is_directory(fs::symlink_status(path, error));
    if (!folder) {
        logNormal("File mode", "");
        if (!removeWithRetries(path)) {
            logNormal("Try too many times", "");
            return;
        }
        logNormal(("Delete " + platform::utf8FromPath(path) + " success").c_str(), "");
        path = path.parent_path();
    }
    logNormal("Folder mode", "");
    if (path.filename().empty())
        path = path.parent_path(); // "a/b/" names the folder b
    while (!path.empty() && !isProtected(path)) {
        if (!removeWithRetries(path)) {
            logNormal(("Delete " + platform::utf8FromPath(path) + " retry too many times").c_str(),
                      "");
            return;
        }
        logNormal(("Delete " + platform::utf8FromPath(path) + " success").c_str(), "");
        path = path.parent_path();
    }
}

} // namespace quillar::worker
