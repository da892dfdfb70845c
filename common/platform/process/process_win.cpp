// Processes on Windows: CreateProcessW without a window, anonymous pipes, job objects, the
// Toolhelp snapshot and TerminateProcess.
#include "platform/process/process.h"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// A pipe between this process and a child: the child's end inheritable, ours not, and ours
// overlapped, so that one loop can wait for both outputs, the input and a time limit together
// and give up at any time (anonymous pipes allow none of that). It is a named pipe of a new
// name (refused if someone made it first), that only this user may open, and only from this
// machine.
struct Pipe {
    UniqueHandle ours;
    UniqueHandle theirs;
    bool open(bool childReads) {
        static std::atomic<unsigned> made{0};
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        const std::wstring name =
            L"\\\\.\\pipe\\KORVENTAQuillar-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(made.fetch_add(1)) + L"-" + std::to_wstring(now.QuadPart);
        win::PrivateSecurity security(win::PrivateSecurity::Kind::kernelObject);
        if (security.attributes() == nullptr)
            return false;
        ours.reset(::CreateNamedPipeW(name.c_str(),
                                      (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                                          FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                          PIPE_REJECT_REMOTE_CLIENTS,
                                      1, 65536, 65536, 0, security.attributes()));
        if (!ours)
            return false;
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        theirs.reset(::CreateFileW(name.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
        return static_cast<bool>(theirs);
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
    // No console at all (a hidden one would be a console host process of its own).
    DWORD flags = DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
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

using Clock = std::chrono::steady_clock;

// One overlapped transfer on our end of a pipe: a read of an output, or a write of the input.
struct Transfer {
    UniqueHandle* pipe = nullptr;
    UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    bool pending = false;
    char buffer[4096];

    // Gives up a transfer still under way, and waits until the system lets go of the buffer.
    void cancel() {
        if (!pending)
            return;
        ::CancelIoEx(pipe->get(), &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe->get(), &overlapped, &ignored, TRUE);
        pending = false;
    }
};

// Feeds the input and drains both outputs together, so that neither side waits for the other
// with a full pipe, until the child closes its outputs. With a deadline, or a stop test, it
// gives up once the time is up or the test answers true: false then. Our ends of the pipes
// that the child closed are closed here too.
bool exchange(UniqueHandle (&ours)[3], const std::string& input, std::size_t maxOutput,
              ProgramOutput& result, std::optional<Clock::time_point> deadline,
              const std::function<bool()>& stop) {
    constexpr int stopCheckMs = 100;
    std::string* const into[3] = {nullptr, &result.output, &result.errors};
    Transfer transfers[3];
    for (int stream = 0; stream < 3; ++stream) {
        transfers[stream].pipe = &ours[stream];
        if (!transfers[stream].done)
            return false;
    }
    std::size_t fed = 0;
    if (input.empty())
        ours[0].reset();
    const auto giveUp = [&] {
        for (Transfer& transfer : transfers)
            transfer.cancel();
        return false;
    };
    for (;;) {
        // Starts what is not under way yet, taking what completes at once.
        for (int stream = 0; stream < 3; ++stream) {
            Transfer& transfer = transfers[stream];
            while (ours[stream] && !transfer.pending) {
                ::ResetEvent(transfer.done.get());
                transfer.overlapped = {};
                transfer.overlapped.hEvent = transfer.done.get();
                DWORD moved = 0;
                BOOL finished = FALSE;
                if (stream == 0) {
                    const DWORD step =
                        static_cast<DWORD>(std::min<std::size_t>(input.size() - fed, 1u << 16));
                    finished = ::WriteFile(ours[0].get(), input.data() + fed, step, nullptr,
                                           &transfer.overlapped);
                } else {
                    finished = ::ReadFile(ours[stream].get(), transfer.buffer,
                                          sizeof transfer.buffer, nullptr, &transfer.overlapped);
                }
                if (!finished && ::GetLastError() == ERROR_IO_PENDING) {
                    transfer.pending = true;
                    break;
                }
                if (!finished || !::GetOverlappedResult(ours[stream].get(), &transfer.overlapped,
                                                        &moved, FALSE)) {
                    // The child closed its end (or stopped reading): this stream is done.
                    ours[stream].reset();
                    break;
                }
                if (stream == 0) {
                    fed += moved;
                    if (fed == input.size())
                        ours[0].reset(); // all of it given: the child reads its end
                } else {
                    std::string& text = *into[stream];
                    const std::size_t room = maxOutput - std::min(maxOutput, text.size());
                    text.append(transfer.buffer, std::min<std::size_t>(room, moved));
                }
            }
        }
        if (!ours[1] && !ours[2]) {
            transfers[0].cancel();
            ours[0].reset();
            return true;
        }
        DWORD waitMs = INFINITE;
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            if (left <= 0 || (stop && stop()))
                return giveUp();
            waitMs = static_cast<DWORD>(std::min<long long>(left, stopCheckMs));
        }
        HANDLE events[3];
        int streams[3];
        DWORD count = 0;
        for (int stream = 0; stream < 3; ++stream)
            if (transfers[stream].pending) {
                events[count] = transfers[stream].done.get();
                streams[count++] = stream;
            }
        const DWORD waited = ::WaitForMultipleObjects(count, events, FALSE, waitMs);
        if (waited == WAIT_TIMEOUT)
            continue;
        if (waited >= WAIT_OBJECT_0 + count)
            return giveUp();
        const int stream = streams[waited - WAIT_OBJECT_0];
        Transfer& transfer = transfers[stream];
        transfer.pending = false;
        DWORD moved = 0;
        if (!::GetOverlappedResult(ours[stream].get(), &transfer.overlapped, &moved, FALSE)) {
            ours[stream].reset();
            continue;
        }
        if (stream == 0) {
            fed += moved;
            if (fed == input.size())
                ours[0].reset();
        } else {
            std::string& text = *into[stream];
            const std::size_t room = maxOutput - std::min(maxOutput, text.size());
            text.append(transfer.buffer, std::min<std::size_t>(room, moved));
        }
    }
}

} // namespace

ProgramOutput runAndRead(const std::vector<std::string>& argv, const std::string& input,
                         std::size_t maxOutput) {
    ProgramOutput result;
    Pipe pipes[3];
    if (!pipes[0].open(true) || !pipes[1].open(false) || !pipes[2].open(false))
        return result;
    HANDLE streams[3] = {pipes[0].theirs.get(), pipes[1].theirs.get(), pipes[2].theirs.get()};
    std::unique_ptr<ChildProcess> child = spawnWithStreams(argv, false, streams);
    if (!child)
        return result;
    UniqueHandle ours[3];
    for (int stream = 0; stream < 3; ++stream) {
        pipes[stream].theirs.reset();
        ours[stream] = std::move(pipes[stream].ours);
    }
    exchange(ours, input, maxOutput, result, std::nullopt, {});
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
    UniqueHandle ours[3] = {UniqueHandle(), std::move(out.ours), std::move(errors.ours)};
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    bool ended = exchange(ours, {}, maxOutput, result.run, deadline, stop);
    // Its outputs closed; it may still run (or have left them to a program it started).
    while (ended && !child->exitCodeIfEnded())
        if (Clock::now() >= deadline || (stop && stop()))
            ended = false;
        else
            child->waitFor(100);
    if (!ended) {
        ::TerminateJobObject(job.get(), 9);
        result.cutShort = true;
    }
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
    const std::vector<ProcessEntry> entries = processList();
    // Every process below this one, opened before any of them ends, each parent before what it
    // started. A parent's id may have been given to a newer process since: a process counts as
    // a child only when it began after its parent.
    std::vector<UniqueHandle> tree;
    std::function<int(DWORD, unsigned long long)> collect = [&](DWORD parent,
                                                                unsigned long long parentStart) {
        int children = 0;
        for (const ProcessEntry& entry : entries) {
            if (entry.parent != parent || entry.id == parent || entry.id == 0)
                continue;
            UniqueHandle process(::OpenProcess(
                PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.id));
            const unsigned long long started = process ? startTime(process.get()) : 0;
            if (!process || started < parentStart)
                continue;
            tree.push_back(std::move(process));
            ++children;
            collect(entry.id, started);
        }
        return children;
    };
    const int asked = collect(self, startTime(::GetCurrentProcess()));
    // Windows has no request to end that every program hears: each ends, a parent before what
    // it started, so that none sees its own child end and goes on as if nothing happened.
    for (const UniqueHandle& process : tree)
        ::TerminateProcess(process.get(), 1);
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

std::vector<std::string> programArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return {argv, argv + argc};
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(win::toUtf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

} // namespace quillar::platform
