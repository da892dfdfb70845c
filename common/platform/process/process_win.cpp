// Processes on Windows: CreateProcessW without a window, anonymous pipes, job objects, the
// Toolhelp snapshot and TerminateProcess.
#include "platform/process/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "platform/files/folders.h"
#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

using win::UniqueHandle;

// ---- command lines ----

bool hasFolder(const std::string& program) {
    return program.find_first_of("\\/") != std::string::npos ||
           (program.size() >= 2 && program[1] == ':');
}

// One argument as the C runtime's parser reads it back: quoted when it holds a blank, a tab or
// a quote, with quotes and the backslashes before them escaped.
void appendArgument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (std::size_t at = 0;; ++at) {
        std::size_t backslashes = 0;
        while (at < argument.size() && argument[at] == L'\\') {
            ++backslashes;
            ++at;
        }
        if (at == argument.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[at] == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        line += argument[at];
    }
    line += L'"';
}

// The command line of the arguments; nothing when one is not valid UTF-8 or holds a zero byte.
// The program's name is quoted whole: the parser takes no escapes in it.
std::optional<std::wstring> commandLineOf(const std::wstring& program,
                                          const std::vector<std::string>& argv) {
    std::wstring line = L"\"" + program + L"\"";
    for (std::size_t index = 1; index < argv.size(); ++index) {
        if (argv[index].find('\0') != std::string::npos)
            return std::nullopt;
        const std::optional<std::wstring> argument = win::toWide(argv[index]);
        if (!argument)
            return std::nullopt;
        line += L' ';
        appendArgument(line, *argument);
    }
    return line;
}

std::wstring systemProgram(const wchar_t* file) {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::wstring(L"C:\\Windows\\System32\\") + file;
    return std::wstring(folder, length) + L"\\" + file;
}

// ---- starting ----

// The null device, inheritable, for a standard stream the child gets nothing on.
UniqueHandle nullDevice(bool forWriting) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
}

// A pipe whose child end is inheritable and whose own end is not.
struct Pipe {
    UniqueHandle ours;
    UniqueHandle theirs;
    bool open(bool childReads) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, &inheritable, 0))
            return false;
        ours.reset(childReads ? write : read);
        theirs.reset(childReads ? read : write);
        return ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0) != FALSE;
    }
};

struct Started {
    UniqueHandle process;
    DWORD id = 0;
};

// Starts the program without a window or console of its own, its standard streams on the three
// handles (inheritable), and inherits it nothing else. With a job, the process is in it before
// its first instruction runs.
std::optional<Started> startProgram(const std::wstring& program, std::wstring commandLine,
                                    HANDLE (&streams)[3], HANDLE job = nullptr) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];

    // Only these handles pass to the child, whatever else this process holds inheritable.
    std::vector<HANDLE> inherited;
    for (const HANDLE stream : streams)
        if (std::find(inherited.begin(), inherited.end(), stream) == inherited.end())
            inherited.push_back(stream);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool restricted =
        size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (restricted) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    if (job != nullptr)
        flags |= CREATE_SUSPENDED;

    PROCESS_INFORMATION process{};
    const BOOL created =
        ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                         nullptr, nullptr, &startup.StartupInfo, &process);
    if (restricted)
        ::DeleteProcThreadAttributeList(list);
    if (!created)
        return std::nullopt;
    Started started{UniqueHandle(process.hProcess), process.dwProcessId};
    const UniqueHandle thread(process.hThread);
    if (job != nullptr) {
        if (!::AssignProcessToJobObject(job, process.hProcess)) {
            ::TerminateProcess(process.hProcess, 9);
            return std::nullopt;
        }
        ::ResumeThread(process.hThread);
    }
    return started;
}

// The program file of argv[0]: one without a folder is the running program's folder's file,
// never looked for on PATH.
std::optional<std::wstring> programFile(const std::string& name, bool besideUs) {
    const std::string path = besideUs && !hasFolder(name) ? executePath() + "\\" + name : name;
    return win::widePath(path);
}

std::unique_ptr<ChildProcess> spawnWithStreams(const std::vector<std::string>& argv, bool besideUs,
                                               HANDLE (&streams)[3], HANDLE job = nullptr) {
    if (argv.empty() || argv[0].empty())
        return nullptr;
    const std::optional<std::wstring> program = programFile(argv[0], besideUs);
    if (!program)
        return nullptr;
    std::optional<std::wstring> line = commandLineOf(*program, argv);
    if (!line)
        return nullptr;
    std::optional<Started> started = startProgram(*program, std::move(*line), streams, job);
    if (!started)
        return nullptr;
    return std::make_unique<ChildProcess>(static_cast<int>(started->id),
                                          started->process.release());
}

// ---- this user's processes ----

bool sameUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    const UniqueHandle owned(token);
    unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        return false;
    const PSID us = win::userSid();
    return us != nullptr && ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, us);
}

bool ownedByUs(DWORD pid) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process && sameUser(process.get());
}

// When the process began; 0 when it cannot be read.
unsigned long long startTime(HANDLE process) {
    FILETIME created{}, ended{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &ended, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

struct ProcessEntry {
    DWORD id;
    DWORD parent;
    std::wstring image;
};

std::vector<ProcessEntry> processList() {
    std::vector<ProcessEntry> entries;
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
        entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    return entries;
}

int exitCodeOf(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        return startFailed;
    return static_cast<int>(code);
}

} // namespace

std::uint32_t processId() noexcept {
    return ::GetCurrentProcessId();
}

std::uint32_t threadId() noexcept {
    return ::GetCurrentThreadId();
}

std::uint32_t userId() noexcept {
    const PSID sid = win::userSid();
    if (sid == nullptr)
        return 0;
    const UCHAR parts = *::GetSidSubAuthorityCount(sid);
    return parts == 0 ? 0 : *::GetSidSubAuthority(sid, parts - 1u);
}

ChildProcess::~ChildProcess() {
    if (handle_ != nullptr)
        ::CloseHandle(handle_);
}

namespace {

// The child's handle, opened from its id when it was not handed over.
HANDLE handleOf(int pid, void*& handle) {
    if (handle == nullptr && pid > 0)
        handle = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                               FALSE, static_cast<DWORD>(pid));
    return handle;
}

} // namespace

int ChildProcess::wait() {
    if (!exitCode_) {
        const HANDLE process = handleOf(pid_, handle_);
        exitCode_ = process != nullptr && ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0
                        ? exitCodeOf(process)
                        : startFailed;
    }
    return *exitCode_;
}

std::optional<int> ChildProcess::exitCodeIfEnded() {
    return waitFor(0);
}

std::optional<int> ChildProcess::waitFor(int timeoutMs) {
    if (exitCode_)
        return exitCode_;
    const HANDLE process = handleOf(pid_, handle_);
    if (process == nullptr) {
        exitCode_ = startFailed;
        return exitCode_;
    }
    const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(std::max(timeoutMs, 0)));
    if (waited == WAIT_TIMEOUT)
        return std::nullopt;
    exitCode_ = waited == WAIT_OBJECT_0 ? exitCodeOf(process) : startFailed;
    return exitCode_;
}

bool ChildProcess::kill() noexcept {
    // Until it is waited for, the handle keeps the process ours even after it ended.
    if (exitCode_)
        return false;
    const HANDLE process = handleOf(pid_, handle_);
    return process != nullptr && ::TerminateProcess(process, 9);
}

std::unique_ptr<ChildProcess> spawnHidden(const std::vector<std::string>& argv) {
    const UniqueHandle input = nullDevice(false);
    const UniqueHandle output = nullDevice(true);
    if (!input || !output)
        return nullptr;
    HANDLE streams[3] = {input.get(), output.get(), output.get()};
    return spawnWithStreams(argv, true, streams);
}

int startHidden(const std::vector<std::string>& argv, bool wait) {
    auto child = spawnHidden(argv);
    if (!child)
        return startFailed;
    return wait ? child->wait() : 0;
}

namespace {

// Reads the pipe to its end on a thread of its own, keeping at most maxOutput bytes; done once
// every writer of the pipe has closed it.
class Drain {
  public:
    Drain(HANDLE pipe, std::string& into, std::size_t maxOutput)
        : thread_([this, pipe, &into, maxOutput] {
              char buffer[4096];
              DWORD got = 0;
              while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                  const std::size_t room = maxOutput - std::min(maxOutput, into.size());
                  into.append(buffer, std::min<std::size_t>(room, got));
              }
              done_.store(true);
          }) {}
    ~Drain() { join(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    bool done() const noexcept { return done_.load(); }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace

ProgramOutput runAndRead(const std::vector<std::string>& argv, const std::string& input,
                         std::size_t maxOutput) {
    ProgramOutput result;
    Pipe in, out, errors;
    if (!in.open(true) || !out.open(false) || !errors.open(false))
        return result;
    HANDLE streams[3] = {in.theirs.get(), out.theirs.get(), errors.theirs.get()};
    std::unique_ptr<ChildProcess> child = spawnWithStreams(argv, false, streams);
    if (!child)
        return result;
    in.theirs.reset();
    out.theirs.reset();
    errors.theirs.reset();
    {
        // The input is fed while both outputs are read, so that neither side waits for the
        // other with a full pipe. A program that stops reading its input ends the feeding.
        const Drain output(out.ours.get(), result.output, maxOutput);
        const Drain errorOutput(errors.ours.get(), result.errors, maxOutput);
        std::string_view rest = input;
        while (!rest.empty()) {
            DWORD put = 0;
            const DWORD step = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
            if (!::WriteFile(in.ours.get(), rest.data(), step, &put, nullptr) || put == 0)
                break;
            rest.remove_prefix(put);
        }
        in.ours.reset();
    }
    result.exitCode = child->wait();
    return result;
}

BoundedOutput runBounded(const std::vector<std::string>& argv, int timeoutMs,
                         const std::function<bool()>& stop, std::size_t maxOutput) {
    BoundedOutput result;
    // The job holds the program and everything it starts, so that all of it can be ended.
    const UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    const UniqueHandle input = nullDevice(false);
    Pipe out, errors;
    if (!job || !input || !out.open(false) || !errors.open(false))
        return result;
    HANDLE streams[3] = {input.get(), out.theirs.get(), errors.theirs.get()};
    std::unique_ptr<ChildProcess> child = spawnWithStreams(argv, true, streams, job.get());
    if (!child)
        return result;
    out.theirs.reset();
    errors.theirs.reset();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    Drain output(out.ours.get(), result.run.output, maxOutput);
    Drain errorOutput(errors.ours.get(), result.run.errors, maxOutput);
    // Done once its outputs are closed and it has ended (what it started may hold the outputs).
    for (;;) {
        if (output.done() && errorOutput.done() && child->exitCodeIfEnded())
            break;
        if (Clock::now() >= deadline || (stop && stop())) {
            ::TerminateJobObject(job.get(), 9);
            result.cutShort = true;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int step = static_cast<int>(std::clamp<long long>(left, 1, 100));
        if (child->exitCodeIfEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, 20)));
        else
            child->waitFor(step);
    }
    output.join();
    errorOutput.join();
    result.run.exitCode = child->wait();
    return result;
}

int runShell(const std::string& commandLine) {
    const std::optional<std::wstring> command = win::toWide(commandLine);
    if (!command || commandLine.find('\0') != std::string::npos)
        return startFailed;
    const UniqueHandle input = nullDevice(false);
    const UniqueHandle output = nullDevice(true);
    if (!input || !output)
        return startFailed;
    // /d: no AutoRun commands of the registry; /s: the text between the outer quotes runs as
    // it stands.
    const std::wstring interpreter = systemProgram(L"cmd.exe");
    HANDLE streams[3] = {input.get(), output.get(), output.get()};
    std::optional<Started> started = startProgram(
        interpreter, L"\"" + interpreter + L"\" /d /s /c \"" + *command + L"\"", streams);
    if (!started)
        return startFailed;
    ChildProcess child(static_cast<int>(started->id), started->process.release());
    return child.wait();
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (const char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument)
                arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        arguments.push_back(std::move(current));
    return arguments;
}

std::vector<int> findProcessesByImage(const std::string& imageName, bool ignoreCase) {
    std::vector<int> found;
    for (const ProcessEntry& entry : processList()) {
        if (entry.id == 0)
            continue;
        const std::string image = win::toUtf8(entry.image);
        if ((ignoreCase ? equalsIgnoringCase(image, imageName) : image == imageName) &&
            ownedByUs(entry.id))
            found.push_back(static_cast<int>(entry.id));
    }
    return found;
}

bool killProcessId(int pid) {
    if (pid <= 0)
        return false;
    const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                                             FALSE, static_cast<DWORD>(pid)));
    return process && sameUser(process.get()) && ::TerminateProcess(process.get(), 9);
}

int endChildProcesses() {
    const DWORD self = ::GetCurrentProcessId();
    const unsigned long long ourStart = startTime(::GetCurrentProcess());
    const std::vector<ProcessEntry> entries = processList();
    // A parent's id may have been given to a newer process since: a child counts only when it
    // began after its parent.
    const auto childrenOf = [&](DWORD parent, unsigned long long parentStart) {
        std::vector<std::pair<UniqueHandle, DWORD>> children;
        for (const ProcessEntry& entry : entries) {
            if (entry.parent != parent || entry.id == parent || entry.id == 0)
                continue;
            UniqueHandle process(::OpenProcess(
                PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.id));
            if (process && startTime(process.get()) >= parentStart)
                children.emplace_back(std::move(process), entry.id);
        }
        return children;
    };
    // Windows has no request to end that every program hears: each child ends, and what it
    // started before it (a dialog program and its helpers).
    std::function<void(HANDLE, DWORD)> end = [&](HANDLE process, DWORD id) {
        for (auto& [grandchild, grandchildId] : childrenOf(id, startTime(process)))
            end(grandchild.get(), grandchildId);
        ::TerminateProcess(process, 1);
    };
    int asked = 0;
    for (auto& [child, id] : childrenOf(self, ourStart)) {
        end(child.get(), id);
        ++asked;
    }
    return asked;
}

std::uint64_t raiseOpenFileLimit(std::uint64_t wanted) {
    // Windows sets a process no limit of handles or sockets below that.
    return wanted;
}

bool deleteOwnProgramFile() {
    const std::string file = executableFile();
    const std::optional<std::wstring> path = win::widePath(file);
    if (!path)
        return false;
    // The file of a running program cannot be removed: a hidden interpreter removes it once the
    // program has ended (two seconds of loopback pings stand in for the wait).
    const UniqueHandle input = nullDevice(false);
    const UniqueHandle output = nullDevice(true);
    if (!input || !output)
        return false;
    const std::wstring interpreter = systemProgram(L"cmd.exe");
    HANDLE streams[3] = {input.get(), output.get(), output.get()};
    return startProgram(interpreter,
                        L"\"" + interpreter +
                            L"\" /d /s /c \"ping -n 3 127.0.0.1 >nul & del /f /q \"" + *path +
                            L"\"\"",
                        streams)
        .has_value();
}

[[noreturn]] void endProcess(int code) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

} // namespace quillar::platform
