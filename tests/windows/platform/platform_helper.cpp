// The other process of the Windows platform tests: what it does is named by its first
// argument.
//   exit <code>              ends with that code
//   streams                  writes "out" to its output and "err" to its error stream, ends with 4
//   cat                      copies its input to its output
//   args                     writes each of its arguments after the first on a line (UTF-8)
//   sleep <ms>               waits that long
//   crash                    writes through a null pointer
//   not-inherited <handle>   ends with 0 when the handle value means nothing here and its input
//                            is the null device, 1 when the handle was inherited, 2 otherwise
//   keep-outputs [file]      starts "sleep 30000" as a child of its own that shares its outputs,
//                            writes that child's id (to the file too, when one is named) and
//                            waits for it
//   close-outputs            closes its outputs, then waits 30 s
//   hold-mutex <name> <ms> <event>
//                            takes the named mutex, sets the named event, waits, and ends
//                            without giving it back when ms is negative (after |ms|), else
//                            gives it back
//   delete-self              removes its own program file the way a program does before it ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "platform/ipc/named_mutex.h"
#include "platform/process/process.h"
#include "platform/system/win32_support_win.h"

namespace {

void write(HANDLE stream, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int keepOutputs(const wchar_t* idFile) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 30000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // Inherits the output handles this process got, so they stay open while it runs.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                          nullptr, &startup, &child))
        return 3;
    write(::GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(child.dwProcessId) + "\n");
    if (idFile != nullptr) {
        // Written whole under another name first, so that a reader never sees half of it.
        const std::wstring partial = std::wstring(idFile) + L".new";
        const HANDLE file =
            ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        write(file, std::to_string(child.dwProcessId));
        ::CloseHandle(file);
        ::MoveFileExW(partial.c_str(), idFile, MOVEFILE_REPLACE_EXISTING);
    }
    ::WaitForSingleObject(child.hProcess, INFINITE);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = quillar::platform::programArguments(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    const auto number = [&](std::size_t at) {
        return args.size() > at ? std::atoi(args[at].c_str()) : 0;
    };
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);

    if (mode == "exit")
        return number(2);
    if (mode == "streams") {
        write(output, "out\n");
        write(::GetStdHandle(STD_ERROR_HANDLE), "err\n");
        return 4;
    }
    if (mode == "cat") {
        char buffer[65536];
        DWORD got = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
               got > 0)
            write(output, std::string(buffer, got));
        return 0;
    }
    if (mode == "args") {
        for (std::size_t i = 2; i < args.size(); ++i)
            write(output, args[i] + "\n");
        return 0;
    }
    if (mode == "sleep") {
        ::Sleep(static_cast<DWORD>(number(2)));
        return 0;
    }
    if (mode == "crash") {
        *static_cast<volatile int*>(nullptr) = 1;
        return 0;
    }
    if (mode == "not-inherited") {
        const auto handle =
            reinterpret_cast<HANDLE>(std::strtoull(args.at(2).c_str(), nullptr, 10));
        DWORD flags = 0;
        if (::GetHandleInformation(handle, &flags))
            return 1;
        return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR ? 0 : 2;
    }
    if (mode == "keep-outputs")
        return keepOutputs(args.size() > 2
                               ? quillar::platform::win::toWide(args[2]).value_or(L"").c_str()
                               : nullptr);
    if (mode == "close-outputs") {
        ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
        ::CloseHandle(::GetStdHandle(STD_ERROR_HANDLE));
        ::Sleep(30000);
        return 0;
    }
    if (mode == "hold-mutex") {
        if (args.size() < 5)
            return 5;
        auto mutex = quillar::platform::takeNamedMutex(args.at(2), 5000);
        if (!mutex)
            return 3;
        const std::wstring event = quillar::platform::win::toWide(args[4]).value_or(L"");
        const HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
        if (held == nullptr || !::SetEvent(held))
            return 4;
        const int ms = number(3);
        ::Sleep(static_cast<DWORD>(ms < 0 ? -ms : ms));
        if (ms < 0)
            quillar::platform::endProcess(0); // the mutex is left abandoned
        return 0;
    }
    if (mode == "delete-self")
        return quillar::platform::deleteOwnProgramFile() ? 0 : 3;
    return 100;
}
