// The inter-process channel: a sender delivers an instruction to a named channel over two paths
// at once (the channel's message window and a named mutex held for 100 ms); the receiver runs a
// window thread and a lock-path thread that both call the program's hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/stop_signal.h"
#include "platform/ipc/message_window.h"

namespace quillar {

// Instruction names on the wire.
inline constexpr const char* instructionStart = "QuillarInstruction_Start";
inline constexpr const char* instructionStop = "QuillarInstruction_Stop";
inline constexpr const char* instructionRestart = "QuillarInstruction_Restart";
inline constexpr const char* instructionSuicide = "QuillarInstruction_Suicide";
inline constexpr const char* instructionMonitorStart = "QuillarInstruction_MonitorStart";

// The program's hooks, set before startIPC; null until set. Either IPC thread may call any of
// them, and one send may call a hook twice (once per path), so each must be safe to run twice
// and on two threads at once.
using IpcHook = void (*)();
extern std::atomic<IpcHook> startFunction;
extern std::atomic<IpcHook> stopFunction;
extern std::atomic<IpcHook> restartFunction;
extern std::atomic<IpcHook> finalFunction;
// The program's pause flag: set while the session is locked or disconnected. Written only on
// the receiver-window thread.
extern std::atomic<std::atomic<bool>*> sessionDisconnectedFlag;
// Set when Suicide arrives on the window path; ends the lock-path thread.
extern std::atomic<bool> ipcExitFlag;

// Calls the hook with "Execute <kind> function", or writes "No <kind> function" when unset.
void runHook(const std::atomic<IpcHook>& hook, const char* kind);

// The program's one stop signal: setting it ends every background loop, the IPC threads too.
StopSignal& programStop();

// Delivers the instruction over both paths; true when the lock path held its mutex for 100 ms.
bool sendIPCMsgWin(const char* from, const char* to, const char* instruction);
// The worker's sender ("QuillarWorker"), with the final-result line.
bool sendIPCMsg(const char* to, const char* instruction);

// Starts the receiver-window thread and the lock-path thread of the channel.
void startIPC(const char* channel);
// Joins both threads; the caller sets programStop() first.
void stopIPC();

// Whether the program's receiver window of the channel was made, told by the receiver thread
// to the lock-path thread. Only the program that owns the channel's window polls its
// instruction mutexes: a second copy of a program could not make the window, and its looks at
// the mutexes (each one takes a mutex for a moment) would read as instructions, Suicide among
// them, to the copy that owns the channel.
class ReceiverOutcome {
  public:
    void tell(bool made);
    // Waits until the receiver thread told, or the program stops (then false).
    bool windowMade();

  private:
    std::mutex mutex_;
    std::condition_variable told_;
    std::optional<bool> made_;
};

// The two threads' bodies (startIPC runs them).
void ipcReceiverThread(const std::string& channel, ReceiverOutcome& outcome);
void ipcLockModeThread(const char* channel, ReceiverOutcome& outcome);
// The receiver window's procedure: records in copy-data blocks and session events.
void ipcWindowProc(const platform::WindowMessage& message);

// The text of a copy-data block: its bytes up to the first zero byte, and never past the block.
std::string copyDataText(std::string_view block);

// The receiver window's warning about a sender of another user, whose message it dropped unread.
void logRefusedSender(std::optional<std::uint32_t> userId);

} // namespace quillar
