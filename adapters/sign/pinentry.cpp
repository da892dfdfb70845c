#include "pinentry.h"

#include "platform/process/broken_pipe.h"

#include <assuan.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/product.h"
#include "base/secure_zero.h"
#include "base/unique_fd.h"
#include "dialog_turn.h"
#include "toolbox/encoding.h"

namespace quillar::sign {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest Assuan line without its line end.
constexpr std::size_t assuanLineBytes = ASSUAN_LINELENGTH - 2;
// From SIGTERM to SIGKILL, for a program that has to go.
constexpr milliseconds termGrace{300};
// How long a program that was told BYE may take to end by itself.
constexpr milliseconds exitGrace{500};
// How long a killed program may take to be gone before it is left as it is.
constexpr milliseconds killWait{1000};

constexpr std::string_view ellipsis = "\xE2\x80\xA6";    // U+2026
constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

std::string systemError(int code) {
    return std::generic_category().message(code);
}

std::string assuanError(gpg_error_t error) {
    char text[256] = {};
    gpg_strerror_r(error, text, sizeof text);
    return text;
}

// ---- Signals -------------------------------------------------------------------------------

// Writing to a pinentry that has gone raises SIGPIPE, which would end the service.
using platform::BrokenPipeHeld;

// libassuan's first pipe connection in a process sets SIGPIPE to SIG_IGN for the whole process
// when it was SIG_DFL (its fix_signals). The service keeps SIG_DFL, so it is put back.
class PipeDispositionKept {
  public:
    PipeDispositionKept() {
        struct sigaction before {};
        wasDefault_ = sigaction(SIGPIPE, nullptr, &before) == 0 &&
                      (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
    }
    ~PipeDispositionKept() {
        struct sigaction now {};
        if (!wasDefault_ || sigaction(SIGPIPE, nullptr, &now) != 0 ||
            (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN)
            return;
        struct sigaction back {};
        back.sa_handler = SIG_DFL;
        sigemptyset(&back.sa_mask);
        sigaction(SIGPIPE, &back, nullptr);
    }
    PipeDispositionKept(const PipeDispositionKept&) = delete;
    PipeDispositionKept& operator=(const PipeDispositionKept&) = delete;

  private:
    bool wasDefault_ = false;
};

// ---- libassuan's memory and log -----------------------------------------------------------

// libassuan keeps the lines it reads, the PIN's D line among them, in its context; every block
// it gets is wiped when it gives it back. Each block carries its size in front.
constexpr std::size_t blockHeader = alignof(std::max_align_t);

void* wipingMalloc(std::size_t size) {
    if (size > SIZE_MAX - blockHeader)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + blockHeader));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + blockHeader;
}

void wipingFree(void* memory) {
    if (memory == nullptr)
        return;
    unsigned char* block = static_cast<unsigned char*>(memory) - blockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    secureZero(block, size + blockHeader);
    std::free(block);
}

void* wipingRealloc(void* memory, std::size_t size) {
    if (memory == nullptr)
        return wipingMalloc(size);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(memory) - blockHeader, sizeof old);
    void* moved = wipingMalloc(size);
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, memory, old < size ? old : size);
    wipingFree(memory);
    return moved;
}

struct assuan_malloc_hooks wipingHooks = {wipingMalloc, wipingRealloc, wipingFree};

// Asked before each message whether to log it: never.
int logNothing(assuan_context_t, void*, unsigned int, const char*) {
    return 0;
}

// ---- The program's process ----------------------------------------------------------------

// What the child does between fork and exec (only async-signal-safe calls there).
struct ChildSetup {
    int pidWriteEnd = -1;
    bool ownGroup = false;
};

void setUpChild(void* opaque, int) {
    const auto* setup = static_cast<const ChildSetup*>(opaque);
    if (setup->ownGroup)
        setpgid(0, 0);
    // The parent learns the pid even when the connection fails, when libassuan forgets it.
    const pid_t self = getpid();
    if (write(setup->pidWriteEnd, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) {
        // Without its pid the child could not be ended at the deadline.
        _exit(4);
    }
    // The program starts with the signals as a program expects them: nothing held back, and
    // SIGPIPE not ignored (libassuan has just set it to SIG_IGN for the parent).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGPIPE, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The pinentry process: its pid as the child reported it, signals to it and its reaping. It is
// reaped here only (libassuan is told not to), after the watchdog has stopped, so until then
// its pid (and its process group's) cannot belong to another process.
class Child {
  public:
    bool open(std::string& problem) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            problem = "no pipe for the pinentry program: " + systemError(errno);
            return false;
        }
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        return true;
    }
    int writeEnd() const { return writeEnd_.get(); }
    void closeWriteEnd() { writeEnd_.reset(); }
    void setOwnGroup(bool ownGroup) { ownGroup_ = ownGroup; }

    // SIGTERM or SIGKILL to the program (and to its process group when it has its own).
    void signal(int number) {
        std::lock_guard lock(mutex_);
        signalLocked(number);
    }

    // Waits for the program to end: `grace` by itself, then after SIGTERM, then after SIGKILL.
    void reap(Clock::duration grace) {
        std::lock_guard lock(mutex_);
        learnPid();
        if (pid_ <= 0 || reaped_)
            return;
        if (reapedBy(Clock::now() + grace))
            return;
        signalLocked(SIGTERM);
        if (reapedBy(Clock::now() + termGrace))
            return;
        signalLocked(SIGKILL);
        // One that outlives SIGKILL for a second (stuck in the kernel) is left as it is.
        reapedBy(Clock::now() + killWait);
    }

    // Once reaped: the program was ended by a signal that did not come from here (the service
    // ending its children as it stops, the user's kill).
    bool endedFromOutside() {
        std::lock_guard lock(mutex_);
        return reaped_ && WIFSIGNALED(status_) && !signalled_;
    }

  private:
    void learnPid() {
        if (pid_ > 0 || !readEnd_)
            return;
        pid_t pid = -1;
        if (read(readEnd_.get(), &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid) && pid > 0)
            pid_ = pid;
    }
    void signalLocked(int number) {
        learnPid();
        if (pid_ <= 0 || reaped_)
            return;
        signalled_ = true;
        if (ownGroup_ && kill(-pid_, number) == 0)
            return;
        kill(pid_, number);
    }
    bool reapedBy(Clock::time_point until) {
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done == -1 && errno != EINTR)) {
                if (done == pid_)
                    status_ = status;
                reaped_ = true;
                return true;
            }
            if (Clock::now() >= until)
                return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    std::mutex mutex_;
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    bool reaped_ = false;
    bool signalled_ = false;
    int status_ = 0;
};

// Ends the program at the deadline, whatever it does: SIGTERM, then SIGKILL until stopped.
class Watchdog {
  public:
    Watchdog(Child& child, Clock::time_point deadline)
        : child_(child), deadline_(deadline), thread_([this] { watch(); }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Ends the watch; true when the deadline came first and the program was signalled.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return fired_;
    }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        const auto stopped = [this] { return stopped_; };
        if (changed_.wait_until(lock, deadline_, stopped))
            return;
        fired_ = true;
        child_.signal(SIGTERM);
        if (changed_.wait_for(lock, termGrace, stopped))
            return;
        do
            child_.signal(SIGKILL);
        while (!changed_.wait_for(lock, milliseconds(100), stopped));
    }

    Child& child_;
    const Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_; // last: starts once the rest is ready
};

// ---- The conversation ---------------------------------------------------------------------

gpg_error_t appendPinData(void* opaque, const void* data, std::size_t size) {
    auto* pin = static_cast<SecurePin*>(opaque);
    if (pin->append(std::string_view(static_cast<const char*>(data), size)))
        return 0;
    return gpg_error(pin->tooLong() ? GPG_ERR_TOO_LARGE : GPG_ERR_ENOMEM);
}

enum class Reply { ok, cancelled, notConfirmed, timedOut, other };

Reply replyOf(gpg_error_t error) {
    if (error == 0)
        return Reply::ok;
    switch (gpg_err_code(error)) {
    case GPG_ERR_CANCELED:
    case GPG_ERR_FULLY_CANCELED:
        return Reply::cancelled;
    case GPG_ERR_NOT_CONFIRMED:
        return Reply::notConfirmed;
    case GPG_ERR_TIMEOUT:
        return Reply::timedOut;
    default:
        return Reply::other;
    }
}

// A terminal's name or type as an option value: plain printable ASCII only.
bool plainValue(std::string_view value) {
    if (value.empty() || value.size() > 200)
        return false;
    for (const char c : value)
        if (c <= ' ' || c > '~' || c == '%')
            return false;
    return true;
}

// The program to start: a name without "/" is looked up in $PATH. Empty with the problem when
// there is none that can be run.
std::string runnableProgram(const std::string& program, std::string& problem) {
    const auto runnable = [](const std::string& path, int& error) {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            error = errno;
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            error = EACCES;
            return false;
        }
        if (access(path.c_str(), X_OK) != 0) {
            error = errno;
            return false;
        }
        return true;
    };
    int error = ENOENT;
    if (program.find('/') != std::string::npos) {
        if (runnable(program, error))
            return program;
        problem = "the pinentry program " + program + " cannot be run: " + systemError(error);
        return {};
    }
    const char* path = std::getenv("PATH");
    std::string_view folders =
        path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (runnable(candidate, error))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        folders.remove_prefix(colon + 1);
    }
    problem = "the pinentry program " + program + " is not found in PATH";
    return {};
}

class Conversation {
  public:
    explicit Conversation(Clock::time_point deadline) : deadline_(deadline) {}
    ~Conversation() { finish(); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Starts the program and reads its greeting.
    bool start(const std::string& program, bool ownGroup, std::string& problem) {
        if (!child_.open(problem))
            return false;
        child_.setOwnGroup(ownGroup);
        const gpg_error_t made =
            assuan_new_ext(&context_, GPG_ERR_SOURCE_USER_1, &wipingHooks, logNothing, nullptr);
        if (made != 0) {
            context_ = nullptr;
            problem = "no Assuan context: " + assuanError(made);
            return false;
        }
        // Reaped here, within the deadline, never in a libassuan call that waits without end.
        assuan_set_flag(context_, ASSUAN_NO_WAITPID, 1);
        watchdog_.emplace(child_, deadline_);
        ChildSetup setup{child_.writeEnd(), ownGroup};
        const char* argv[] = {program.c_str(), nullptr};
        gpg_error_t connected = 0;
        {
            PipeDispositionKept disposition;
            connected = assuan_pipe_connect(context_, program.c_str(), argv, nullptr, setUpChild,
                                            &setup, 0);
        }
        child_.closeWriteEnd();
        if (connected != 0) {
            problem = "the pinentry program " + program +
                      " did not start an Assuan conversation: " + assuanError(connected);
            return false;
        }
        talking_ = true;
        return true;
    }

    gpg_error_t command(const std::string& line) {
        return assuan_transact(context_, line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
    }

    // "<keyword> <escaped text>", within the line limit.
    gpg_error_t command(std::string_view keyword, std::string_view text) {
        std::string line(keyword);
        line += ' ';
        line += assuanArgument(text, assuanLineBytes - line.size());
        return command(line);
    }

    // SETTIMEOUT with the whole seconds left, so that a program that keeps time ends first.
    void tellTimeout() {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline_ - Clock::now());
        command("SETTIMEOUT " + std::to_string(left.count() > 1 ? left.count() : 1));
    }

    gpg_error_t getPin(SecurePin& pin) {
        assuan_begin_confidential(context_);
        const gpg_error_t error = assuan_transact(context_, "GETPIN", appendPinData, &pin, nullptr,
                                                  nullptr, nullptr, nullptr);
        assuan_end_confidential(context_);
        return error;
    }

    // Tells the program BYE without waiting for its answer (one that hangs now cannot hold the
    // caller), stops the watchdog, closes the connection and reaps the program. True when the
    // deadline had come.
    bool finish() {
        if (finished_)
            return fired_;
        finished_ = true;
        if (talking_)
            assuan_write_line(context_, "BYE");
        if (watchdog_)
            fired_ = watchdog_->stop();
        if (context_ != nullptr)
            assuan_release(context_);
        context_ = nullptr;
        const auto left = deadline_ - Clock::now();
        const Clock::duration grace = !talking_ || fired_ || left <= Clock::duration::zero()
                                          ? Clock::duration::zero()
                                          : (left < exitGrace ? left : Clock::duration(exitGrace));
        child_.reap(grace);
        return fired_;
    }

    // After finish(): the program was ended by someone else's signal.
    bool endedFromOutside() { return child_.endedFromOutside(); }

  private:
    const Clock::time_point deadline_;
    Child child_;
    assuan_context_t context_ = nullptr;
    std::optional<Watchdog> watchdog_;
    bool talking_ = false;
    bool finished_ = false;
    bool fired_ = false;
};

// Waits for the user's turn at the screen. False when there is none, with the outcome and, for
// failed, the problem set.
template <typename Answer> bool waitForTurn(const DialogTurn& turn, Answer& answer) {
    switch (turn.state()) {
    case DialogTurn::State::held:
        return true;
    case DialogTurn::State::notInTime:
        answer.outcome = DialogOutcome::timedOut;
        return false;
    case DialogTurn::State::refused:
        break;
    }
    answer.outcome = DialogOutcome::failed;
    answer.problem = "no turn for a dialog: " + turn.problem();
    return false;
}

// The common start of both dialogs: the program, the terminal options, the time limit, the
// title and the description.
bool openDialog(Conversation& conversation, const std::string& title,
                const std::string& description, std::string& problem) {
    const std::string program = runnableProgram(pinentryProgram(), problem);
    if (program.empty())
        return false;
    // A program on our terminal must stay in the terminal's foreground process group; any
    // other gets a group of its own, so that the watchdog also ends what it started.
    const bool onTerminal = isatty(STDIN_FILENO) == 1;
    if (!conversation.start(program, !onTerminal, problem))
        return false;
    if (onTerminal) {
        char name[256] = {};
        if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0 && plainValue(name))
            conversation.command(std::string("OPTION ttyname=") + name);
        const char* type = std::getenv("TERM");
        if (type != nullptr && plainValue(type))
            conversation.command(std::string("OPTION ttytype=") + type);
    }
    conversation.tellTimeout();
    if (!title.empty())
        conversation.command("SETTITLE", title);
    if (const gpg_error_t error = conversation.command("SETDESC", description); error != 0) {
        problem = "the pinentry program " + program + " refused SETDESC: " + assuanError(error);
        return false;
    }
    return true;
}

// A text the dialog must show; an empty one leaves the program's own.
bool required(Conversation& conversation, std::string_view keyword, std::string_view text,
              std::string& problem) {
    if (text.empty())
        return true;
    const gpg_error_t error = conversation.command(keyword, text);
    if (error == 0)
        return true;
    problem = "the pinentry program refused " + std::string(keyword) + ": " + assuanError(error);
    return false;
}

// A whole UTF-8 sequence at the start of the bytes: its length and code point; 0 when the
// sequence is invalid (cut short, overlong, a surrogate, past U+10FFFF).
std::size_t utf8Sequence(std::string_view bytes, char32_t& point) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    char32_t least = 0;
    if (first < 0x80) {
        point = first;
        return 1;
    }
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        point = first & 0x1F;
        least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        point = first & 0x0F;
        least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        point = first & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (next & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Characters that reorder the text around them: they could make a dialog show an origin or a
// subject other than the one it names.
bool reordersText(char32_t point) {
    return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string assuanArgument(std::string_view text, std::size_t room) {
    std::string out;
    std::size_t cut = 0; // the longest whole prefix that still leaves room for the ellipsis
    std::size_t at = 0;
    while (at < text.size()) {
        char unit[4];
        std::size_t unitSize = 0;
        char32_t point = 0;
        const std::size_t length = utf8Sequence(text.substr(at), point);
        const auto byte = static_cast<unsigned char>(text[at]);
        if (length == 0 || reordersText(point)) {
            std::memcpy(unit, replacement.data(), replacement.size());
            unitSize = replacement.size();
        } else if (byte < 0x20 || byte == 0x7F || byte == '%' || (byte == ' ' && out.empty())) {
            const std::string digits = bytesToHex(&byte, 1, true);
            unit[0] = '%';
            unit[1] = digits[0];
            unit[2] = digits[1];
            unitSize = 3;
        } else {
            std::memcpy(unit, text.data() + at, length);
            unitSize = length;
        }
        at += length == 0 ? 1 : length;
        if (out.size() + unitSize > room) {
            out.resize(cut);
            if (out.size() + ellipsis.size() <= room)
                out += ellipsis;
            return out;
        }
        out.append(unit, unitSize);
        if (out.size() + ellipsis.size() <= room)
            cut = out.size();
    }
    return out;
}

std::string pinentryProgram() {
    const char* chosen = std::getenv("QUILLAR_PINENTRY");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    return "/usr/bin/pinentry";
}

PinAnswer askPin(const PinDialog& dialog, std::chrono::milliseconds timeout) {
    PinAnswer answer;
    if (timeout <= milliseconds::zero()) {
        answer.outcome = DialogOutcome::timedOut;
        return answer;
    }
    try {
        // Held until the program is gone: the next dialog never stands beside this one.
        const DialogTurn turn(dialogTurnWait);
        if (!waitForTurn(turn, answer))
            return answer;
        BrokenPipeHeld held;
        // The time counts from here, not from when the wait for the turn began.
        Conversation conversation(Clock::now() + timeout);
        gpg_error_t asked = GPG_ERR_GENERAL;
        bool opened = openDialog(conversation, dialog.title, dialog.description, answer.problem) &&
                      required(conversation, "SETPROMPT", dialog.prompt, answer.problem) &&
                      (dialog.error.empty() ||
                       required(conversation, "SETERROR", dialog.error, answer.problem));
        if (opened)
            asked = conversation.getPin(answer.pin);
        const bool tooLong = answer.pin.tooLong();
        const bool late = conversation.finish();
        const bool ended = conversation.endedFromOutside();
        const Reply reply = opened ? replyOf(asked) : Reply::other;
        if (reply == Reply::ok) {
            answer.outcome = DialogOutcome::accepted;
            return answer;
        }
        answer.pin.wipe();
        if (reply == Reply::cancelled) {
            answer.outcome = DialogOutcome::cancelled;
        } else if (reply == Reply::timedOut || late) {
            answer.outcome = DialogOutcome::timedOut;
        } else if (ended) {
            answer.outcome = DialogOutcome::cancelled;
        } else {
            answer.outcome = DialogOutcome::failed;
            if (tooLong)
                answer.problem =
                    "the PIN is longer than " + std::to_string(SecurePin::capacity) + " bytes";
            else if (opened)
                answer.problem = "the pinentry program failed at GETPIN: " + assuanError(asked);
            return answer;
        }
        answer.problem.clear();
    } catch (const std::exception&) {
        answer.pin.wipe();
        answer.outcome = DialogOutcome::failed;
        answer.problem = "no PIN dialog: out of memory or threads";
    }
    return answer;
}

ConsentAnswer askConsent(const std::string& origin, std::chrono::milliseconds timeout) {
    ConsentAnswer answer;
    if (timeout <= milliseconds::zero()) {
        answer.outcome = DialogOutcome::timedOut;
        return answer;
    }
    try {
        const DialogTurn turn(dialogTurnWait);
        if (!waitForTurn(turn, answer))
            return answer;
        BrokenPipeHeld held;
        Conversation conversation(Clock::now() + timeout);
        gpg_error_t asked = GPG_ERR_GENERAL;
        const bool opened =
            openDialog(conversation, productName, origin + " wants to use your certificates",
                       answer.problem) &&
            required(conversation, "SETOK", "Allow always", answer.problem) &&
            required(conversation, "SETNOTOK", "Allow once", answer.problem) &&
            required(conversation, "SETCANCEL", "Deny", answer.problem);
        if (opened)
            asked = conversation.command("CONFIRM");
        const bool late = conversation.finish();
        const bool ended = conversation.endedFromOutside();
        switch (opened ? replyOf(asked) : Reply::other) {
        case Reply::ok:
            answer.outcome = DialogOutcome::accepted;
            answer.choice = ConsentChoice::always;
            break;
        case Reply::notConfirmed:
            answer.outcome = DialogOutcome::accepted;
            answer.choice = ConsentChoice::once;
            break;
        case Reply::cancelled:
            answer.outcome = DialogOutcome::cancelled;
            break;
        case Reply::timedOut:
            answer.outcome = DialogOutcome::timedOut;
            break;
        case Reply::other:
            answer.outcome = late    ? DialogOutcome::timedOut
                             : ended ? DialogOutcome::cancelled
                                     : DialogOutcome::failed;
            if (opened && answer.outcome == DialogOutcome::failed)
                answer.problem = "the pinentry program failed at CONFIRM: " + assuanError(asked);
            break;
        }
        if (answer.outcome != DialogOutcome::failed)
            answer.problem.clear();
    } catch (const std::exception&) {
        answer.outcome = DialogOutcome::failed;
        answer.choice = ConsentChoice::deny;
        answer.problem = "no consent dialog: out of memory or threads";
    }
    return answer;
}

} // namespace quillar::sign
