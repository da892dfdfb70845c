// The signing adapter's dialogs against a scripted pinentry (tests/sign/scripted_pinentry.py),
// which answers GETPIN and CONFIRM as its plan file says and writes what it was told to a
// transcript: outcomes, the PIN's bytes, the texts the dialog shows, the deadline, the turns the
// dialogs take, programs that are missing, mute, garbled, hanging or killed, and SIGPIPE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sign/pinentry.h"

#ifndef QUILLAR_SCRIPTED_PINENTRY
#error "QUILLAR_SCRIPTED_PINENTRY must name tests/sign/scripted_pinentry.py"
#endif

namespace quillar::sign {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs askPin and askConsent against a program named in QUILLAR_PINENTRY and checks the answer
// they return, and in places also the transcript, the time taken and the process's own state. A
// test on the Dialogs fixture usually writes its plan first and then asks, because every started
// program takes its step from that file. The fixture changes state the whole process shares
// (environment, standard input), so tests in one process must run one after another, and its
// TearDown repeats the leak checks for each of them. The tests at the end need no dialog and call
// pinentryProgram, assuanArgument and SecurePin directly.
constexpr const char* scriptedPinentry = QUILLAR_SCRIPTED_PINENTRY;

// Copies by size, not up to the first zero byte, so a PIN with a zero byte inside is compared
// whole.
std::string textOf(const SecurePin& pin) {
    return std::string(pin.data(), pin.size());
}

// Uses the steady clock, so a change of the system's date cannot stretch or shrink the measured
// time.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// This process's children, running or not yet reaped.
std::set<pid_t> children() {
    // A child that has ended but was not waited for keeps its /proc entry, which is why this also
    // finds unreaped ones.
    std::set<pid_t> found;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits alone are processes; /proc also holds entries such as "self"
        // and "meminfo".
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can vanish between the listing and this open. The line then stays empty, no
        // ")" is found, and the entry is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks and parentheses.
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        // For "12 (a) b) S 7 ..." the last ")" is the one after b, so this reads "S" as the state
        // and "7" as the parent.
        std::istringstream rest(line.substr(end + 1));
        std::string state;
        std::string parent;
        if (rest >> state >> parent && parent == self)
            found.insert(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::size_t openFiles() {
    // The count includes the descriptor the iteration itself opens. That one is there in every
    // call, so it cancels out when two counts are compared.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Polls about every 20 ms. The condition is tested before the clock, so it is tried at least once
// and still counts when it comes true during the last sleep.
bool eventually(const std::function<bool()>& done, Clock::duration within = seconds(20)) {
    const auto until = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

bool sigpipeIsDefault() {
    struct sigaction now {};
    // A null new action only reads the current one. SA_SIGINFO is checked first because with that
    // flag the handler is in sa_sigaction, and sa_handler must not be read.
    return sigaction(SIGPIPE, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
           now.sa_handler == SIG_DFL;
}

bool sigpipeHeld() {
    sigset_t mask;
    sigemptyset(&mask);
    // With a null set the first argument has no effect: the calling thread's mask is read and left
    // as it is.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// A signal that arrives while blocked stays pending, so this shows a SIGPIPE that was held back
// and never taken.
bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Each test gets a folder with the plan, the transcript and a runtime folder of its own (where
// the dialogs' turn is, so that tests running side by side do not wait for each other), the
// scripted pinentry as the program, and /dev/null as standard input (so that a terminal running
// the tests by hand does not change what the dialogs do). Afterwards no pinentry is left
// running or unreaped and no file is left open.
class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both baselines are taken before the fixture opens anything, so TearDown has to close
        // input_ before it compares.
        childrenBefore_ = children();
        filesBefore_ = openFiles();
        // mkdtemp writes the final name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char folder[] = "/tmp/quillar-sign-pinentry-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        plan_ = folder_ / "plan";
        log_ = folder_ / "transcript";
        runtime_ = folder_ / "run";
        // Owner only, because the dialogs are expected to refuse a runtime folder that others may
        // enter; see UnsafeTurnShowsNoDialog.
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        // Copied now, because the pointer from getenv may no longer be valid after the setenv
        // below.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
            runtimeBefore_ = runtime;
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("QUILLAR_PINENTRY", scriptedPinentry, 1);
        setenv("QUILLAR_TEST_PINENTRY_PLAN", plan_.c_str(), 1);
        setenv("QUILLAR_TEST_PINENTRY_LOG", log_.c_str(), 1);
        // Keeps the real standard input open under another number while descriptor 0 is replaced.
        input_ = dup(STDIN_FILENO);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        dup2(null, STDIN_FILENO);
        // The copy at descriptor 0 is enough; this one left open would make the file count in
        // TearDown differ.
        close(null);
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion stopped SetUp early, and input_ is then still
        // -1.
        if (input_ >= 0) {
            dup2(input_, STDIN_FILENO);
            close(input_);
        }
        unsetenv("QUILLAR_PINENTRY");
        unsetenv("QUILLAR_TEST_PINENTRY_PLAN");
        unsetenv("QUILLAR_TEST_PINENTRY_LOG");
        if (runtimeBefore_)
            setenv("XDG_RUNTIME_DIR", runtimeBefore_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // The overload with an error code does not throw on a file it cannot remove, so the checks
        // below still run.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        // Every pinentry was ended and reaped by the call that started it; the turn's lock and
        // the pipes were closed.
        EXPECT_EQ(children(), childrenBefore_);
        EXPECT_EQ(openFiles(), filesBefore_);
        // libassuan's SIGPIPE change was undone; nothing held back or pending is left.
        EXPECT_TRUE(sigpipeIsDefault());
        EXPECT_FALSE(sigpipeHeld());
        EXPECT_FALSE(sigpipePending());
    }

    // Replaces any earlier plan, one step per line. A step cannot hold a raw line feed, so such
    // bytes are written escaped, as %0A. The file is closed on return, before a program can be
    // started to read it.
    void plan(const std::vector<std::string>& steps) {
        std::ofstream file(plan_, std::ios::binary | std::ios::trunc);
        for (const auto& step : steps)
            file << step << '\n';
    }

    // Gives "" when the file does not exist, which is how tests see that no dialog program ran.
    std::string transcript() const {
        std::ifstream file(log_, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // An executable shell script in the test's folder.
    std::string script(const std::string& name, const std::string& body) {
        const fs::path path = folder_ / name;
        // The temporary stream is closed at the end of this statement. Linux can refuse to run a
        // file that is still open for writing, so this must come before the script is used.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // The transcript cut into one block per pinentry run, each starting "=== dialog <pid>".
    std::vector<std::string> dialogBlocks() const {
        std::vector<std::string> blocks;
        const std::string log = transcript();
        // Each round cuts from one marker to the next, and the last block runs to the end of the
        // log. With markers at 0 and 120 the blocks are bytes 0 to 119 and everything from 120 on.
        for (std::size_t at = log.find("=== dialog "); at != std::string::npos;) {
            const std::size_t next = log.find("=== dialog ", at + 1);
            blocks.push_back(log.substr(at, next == std::string::npos ? next : next - at));
            at = next;
        }
        return blocks;
    }

    // The process of the dialog that the transcript's n-th block is about.
    pid_t dialogProcess(std::size_t n) const {
        const std::vector<std::string> blocks = dialogBlocks();
        // "=== dialog " is 11 characters long and stol stops at the first non-digit, so "===
        // dialog 4242" followed by a line feed gives 4242. The result is -1 when there is no such
        // block; check it before passing it to kill.
        return n < blocks.size() ? static_cast<pid_t>(std::stol(blocks[n].substr(11))) : -1;
    }

    // Where the dialogs are expected to keep their lock, below the XDG_RUNTIME_DIR that SetUp
    // points at runtime_.
    fs::path lockFile() const { return runtime_ / "KORVENTAQuillar" / "dialog.lock"; }

    fs::path folder_;
    fs::path plan_;
    fs::path log_;
    fs::path runtime_;
    // Empty when the variable was not set, which TearDown restores by unsetting it, not by setting
    // it to "".
    std::optional<std::string> runtimeBefore_;
    int input_ = -1;
    std::set<pid_t> childrenBefore_;
    std::size_t filesBefore_ = 0;
};

// The last text is the error line. It is empty here, and NoErrorLineWithoutAnError relies on that.
PinDialog someDialog() {
    return {"KORVENTAQuillar", "https://shop.example asks for the PIN of token T", "PIN:", ""};
}

// ---- PIN ------------------------------------------------------------------------------------

struct PinCase {
    // Also becomes part of the gtest test name, so it must be unique in its table and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> plan;
    DialogOutcome outcome;
    std::string pin;      // when accepted
    bool problem = false; // failed: a problem text
};
// gtest names a case by its name, not by its bytes (the PIN among them).
void PrintTo(const PinCase& item, std::ostream* out) {
    *out << item.name;
}

// Repeats a piece of several bytes, such as "%25", which std::string's count constructor cannot
// do. A count of 0 gives "".
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// A literal's bytes, zero bytes included.
template <std::size_t size> std::string bytes(const char (&text)[size]) {
    // The array size counts the literal's closing zero, hence the minus one. Building the string
    // from the pointer alone would stop at the first zero byte inside.
    return std::string(text, size - 1);
}

// Every row runs as its own test on the fixture, with a fresh folder and its own leak checks.
class PinTable : public Dialogs, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinTable, OutcomeAndPin) {
    const PinCase& expected = GetParam();
    plan(expected.plan);
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, expected.outcome) << answer.problem;
    if (expected.outcome == DialogOutcome::accepted) {
        EXPECT_EQ(textOf(answer.pin), expected.pin);
        EXPECT_EQ(answer.pin.size(), expected.pin.size());
        // The byte after the PIN must be zero even for the rows at full capacity, so the buffer
        // needs one byte more than its capacity.
        EXPECT_EQ(answer.pin.data()[answer.pin.size()], '\0');
    } else {
        // Holds for PINs that are too long as well: the caller gets none of the bytes, not a
        // shortened PIN.
        EXPECT_TRUE(answer.pin.empty());
    }
    EXPECT_EQ(!answer.problem.empty(), expected.problem) << answer.problem;
}

// What follows "pin " is the PIN with "%" escapes, so further blanks belong to it and "%2541"
// yields "%41". An empty PIN is an accepted answer, unlike a cancel. In this table a problem text
// comes with the failed rows only; a cancel or a timeout is no error.
INSTANTIATE_TEST_SUITE_P(
    Plans, PinTable,
    ::testing::Values(
        PinCase{"Digits", {"pin 1234"}, DialogOutcome::accepted, "1234"},
        // "%", LF, CR, a tab, a zero byte and non-ASCII characters, escaped in the plan.
        PinCase{"EscapedAndNonAscii",
                {"pin a%25b%0Ac%0Dd%09e%00f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 %2541"},
                DialogOutcome::accepted,
                bytes("a%b\nc\rd\te\0f \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 %41")},
        PinCase{"Empty", {"pin "}, DialogOutcome::accepted, ""},
        PinCase{"Spaces", {"pin   two  spaces "}, DialogOutcome::accepted, "  two  spaces "},
        PinCase{"AtCapacity",
                {"pin " + repeated("7", SecurePin::capacity)},
                DialogOutcome::accepted,
                repeated("7", SecurePin::capacity)},
        // Each "%" travels escaped, as three bytes.
        PinCase{"PercentSignsAtCapacity",
                {"pin " + repeated("%25", SecurePin::capacity)},
                DialogOutcome::accepted,
                repeated("%", SecurePin::capacity)},
        PinCase{"OverCapacity",
                {"pin " + repeated("7", SecurePin::capacity + 1)},
                DialogOutcome::failed,
                "",
                true},
        // 400 escaped "%" need two D lines; the first is already too long.
        PinCase{"OverCapacityInSeveralDataLines",
                {"pin " + repeated("%25", 400)},
                DialogOutcome::failed,
                "",
                true},
        PinCase{"Cancel", {"cancel"}, DialogOutcome::cancelled, ""},
        PinCase{"PinentryTimeout", {"timeout"}, DialogOutcome::timedOut, ""},
        PinCase{"Garbage", {"garbage"}, DialogOutcome::failed, "", true},
        PinCase{"DiesWithoutAnswer", {"die"}, DialogOutcome::failed, "", true},
        PinCase{"EmptyPlan", {}, DialogOutcome::cancelled, ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Dialogs, PinOfPercentEscapesOnly) {
    // "%2541" in the plan is the PIN "%41": decoded once, by the pinentry's D line only.
    plan({"pin %2541%250A"});
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    ASSERT_EQ(answer.outcome, DialogOutcome::accepted) << answer.problem;
    // Decoding a second time would turn this into "A" followed by a line feed.
    EXPECT_EQ(textOf(answer.pin), "%41%0A");
}

TEST_F(Dialogs, MissingPlanIsCancel) {
    // With no plan named the scripted pinentry must act as it does with an empty one, the
    // EmptyPlan row of the table.
    unsetenv("QUILLAR_TEST_PINENTRY_PLAN");
    EXPECT_EQ(askPin(someDialog(), seconds(20)).outcome, DialogOutcome::cancelled);
}

// Each call starts its own program, so the place in the plan has to carry over from one process to
// the next. The cancel uses up a step like any other, and the third call gets "pin third".
TEST_F(Dialogs, ConsecutiveDialogsTakeThePlanInOrder) {
    plan({"pin first", "cancel", "pin third"});
    const PinAnswer first = askPin(someDialog(), seconds(20));
    const PinAnswer second = askPin(someDialog(), seconds(20));
    const PinAnswer third = askPin(someDialog(), seconds(20));
    EXPECT_EQ(textOf(first.pin), "first");
    EXPECT_EQ(second.outcome, DialogOutcome::cancelled);
    EXPECT_EQ(textOf(third.pin), "third");
}

// ---- Programs that are no pinentry ----------------------------------------------------------

TEST_F(Dialogs, MissingProgramFails) {
    setenv("QUILLAR_PINENTRY", "/nonexistent/pinentry-quillar", 1);
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, DialogOutcome::failed);
    EXPECT_NE(answer.problem.find("/nonexistent/pinentry-quillar"), std::string::npos)
        << answer.problem;
    // Far below the 20 s timeout: a program that cannot be started is reported at once, not waited
    // for.
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(askConsent("https://a.example", seconds(20)).outcome, DialogOutcome::failed);
}

TEST_F(Dialogs, ProgramThatIsNotExecutableFails) {
    const fs::path text = folder_ / "not-a-program";
    // A stream creates the file without execute permission, so it exists but cannot be run.
    std::ofstream(text) << "OK\n";
    setenv("QUILLAR_PINENTRY", text.c_str(), 1);
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, DialogOutcome::failed);
    EXPECT_FALSE(answer.problem.empty());
}

TEST_F(Dialogs, ProgramThatEndsAtOnceFails) {
    // Starts well but ends without sending a greeting, so the caller meets the end of the pipe
    // where the first line should be.
    setenv("QUILLAR_PINENTRY", "/bin/true", 1);
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, DialogOutcome::failed);
    EXPECT_NE(answer.problem.find("/bin/true"), std::string::npos) << answer.problem;
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(Dialogs, ProgramThatGreetsWithGarbageAndStaysFailsAtOnce) {
    setenv("QUILLAR_PINENTRY",
           script("garbled", "echo 'HELLO, this is not Assuan'\nexec sleep 30\n").c_str(), 1);
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, DialogOutcome::failed);
    EXPECT_FALSE(answer.problem.empty());
    // The script would sleep for 30 s and the timeout is 20 s, so a quick return means the bad
    // greeting itself ended the call.
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(Dialogs, ProgramThatNeverGreetsTimesOut) {
    // exec replaces the shell with sleep, so there is one process, which holds the pipes open and
    // says nothing.
    setenv("QUILLAR_PINENTRY", script("mute", "exec sleep 30\n").c_str(), 1);
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), milliseconds(1000));
    EXPECT_EQ(answer.outcome, DialogOutcome::timedOut) << answer.problem;
    // Allows 50 ms below the 1000 ms asked for. The upper bound shows that the 30 s sleep was cut
    // off.
    EXPECT_GE(secondsSince(start), 0.95);
    EXPECT_LT(secondsSince(start), 2.0);
}

// The program's own child keeps the pipes open after the program is gone: the whole process
// group is ended at the deadline.
TEST_F(Dialogs, ProgramWhoseChildHoldsThePipesTimesOut) {
    // No exec here, so sleep is a child of the shell and inherits its pipes. The echo after it
    // keeps a shell from replacing itself with its last command, which would leave a single
    // process again.
    setenv("QUILLAR_PINENTRY", script("wrapper", "sleep 30\necho done\n").c_str(), 1);
    const auto start = Clock::now();
    const ConsentAnswer answer = askConsent("https://a.example", milliseconds(1000));
    EXPECT_EQ(answer.outcome, DialogOutcome::timedOut) << answer.problem;
    EXPECT_EQ(answer.choice, ConsentChoice::deny);
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(Dialogs, ProgramNameIsLookedUpInPath) {
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const fs::path folder = fs::path(scriptedPinentry).parent_path();
    // The old entries stay behind the new folder, so other programs are still found while the
    // dialog runs.
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
    setenv("QUILLAR_PINENTRY", fs::path(scriptedPinentry).filename().c_str(), 1);
    plan({"pin 42"});
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    // Put back before the checks, because TearDown does not restore PATH.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(answer.outcome, DialogOutcome::accepted) << answer.problem;
    EXPECT_EQ(textOf(answer.pin), "42");
}

// ---- The deadline ---------------------------------------------------------------------------

TEST_F(Dialogs, HangingPinentryIsEndedAtTheDeadline) {
    plan({"hang"});
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), seconds(2));
    // Taken once, so that both bounds below judge the same span and not the time the checks
    // between them take.
    const double took = secondsSince(start);
    EXPECT_EQ(answer.outcome, DialogOutcome::timedOut) << answer.problem;
    EXPECT_TRUE(answer.pin.empty());
    EXPECT_GE(took, 1.95);
    EXPECT_LT(took, 3.0);
    // It was told to keep time itself, in whole seconds within ours.
    EXPECT_NE(transcript().find("SETTIMEOUT 1\n"), std::string::npos) << transcript();
}

// SIGTERM is ignored (and stays ignored across exec): SIGKILL follows.
TEST_F(Dialogs, ProgramThatIgnoresSigtermIsKilled) {
    setenv("QUILLAR_PINENTRY", script("stubborn", "trap '' TERM\nexec sleep 30\n").c_str(), 1);
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), milliseconds(1000));
    EXPECT_EQ(answer.outcome, DialogOutcome::timedOut) << answer.problem;
    // Leaves less than a second after the 1000 ms deadline for SIGTERM, the wait for it to work,
    // and SIGKILL.
    EXPECT_LT(secondsSince(start), 2.0);
}

// The answer counts; the program that stays after it is ended soon, not at the deadline.
TEST_F(Dialogs, ProgramThatStaysAfterAnsweringIsEndedSoon) {
    plan({"pin-stay 2468"});
    const auto start = Clock::now();
    const PinAnswer answer = askPin(someDialog(), seconds(20));
    EXPECT_EQ(answer.outcome, DialogOutcome::accepted) << answer.problem;
    EXPECT_EQ(textOf(answer.pin), "2468");
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST_F(Dialogs, HangingConsentIsEndedAtTheDeadline) {
    plan({"hang"});
    const auto start = Clock::now();
    const ConsentAnswer answer = askConsent("https://a.example", seconds(2));
    EXPECT_EQ(answer.outcome, DialogOutcome::timedOut);
    // Whatever ends the dialog without an answer must read as a refusal, never as leave to go on.
    EXPECT_EQ(answer.choice, ConsentChoice::deny);
    EXPECT_LT(secondsSince(start), 3.0);
}

TEST_F(Dialogs, NoTimeLeftShowsNoDialog) {
    // An answer is ready, so a dialog shown by mistake would come back as accepted and leave a
    // transcript.
    plan({"pin 1"});
    EXPECT_EQ(askPin(someDialog(), milliseconds(0)).outcome, DialogOutcome::timedOut);
    EXPECT_EQ(askConsent("https://a.example", milliseconds(-5)).outcome, DialogOutcome::timedOut);
    EXPECT_EQ(transcript(), "");
}

// ---- Turns ----------------------------------------------------------------------------------

// Three dialogs asked at once, each answered a while after it shows: one after the other, each
// program gone (its BYE written) before the next one starts.
TEST_F(Dialogs, DialogsAskedAtOnceTakeTurns) {
    // All three steps are alike because the order in which the calls get their turn is not fixed.
    // To a CONFIRM, "pin 1" acts as the OK button, which is why both consents below expect always.
    plan({"after 300 pin 1", "after 300 pin 1", "after 300 pin 1"});
    PinAnswer pin;
    ConsentAnswer first;
    ConsentAnswer second;
    std::thread a([&] { pin = askPin(someDialog(), seconds(20)); });
    std::thread b([&] { first = askConsent("https://a.example", seconds(20)); });
    // The third dialog is asked on the test's own thread. Each result is written by one thread and
    // read only after the joins.
    second = askConsent("https://b.example", seconds(20));
    a.join();
    b.join();
    EXPECT_EQ(textOf(pin.pin), "1") << pin.problem;
    EXPECT_EQ(first.choice, ConsentChoice::always) << first.problem;
    EXPECT_EQ(second.choice, ConsentChoice::always) << second.problem;
    const std::vector<std::string> blocks = dialogBlocks();
    ASSERT_EQ(blocks.size(), 3u) << transcript();
    for (const std::string& block : blocks) {
        const std::size_t answered = block.find("--- answered pin\n");
        EXPECT_NE(answered, std::string::npos) << transcript();
        // Two answers in one block would mean that two programs wrote to the transcript at the
        // same time.
        EXPECT_EQ(block.find("--- answered", answered + 1), std::string::npos) << transcript();
        EXPECT_TRUE(block.ends_with("BYE\n")) << transcript();
    }
}

// The first dialog stays open longer than the second's whole timeout: the second still gets all
// of it once it shows, and is answered.
TEST_F(Dialogs, TimeoutCountsFromWhenTheDialogShows) {
    // The second call would use up its 3 s while the first dialog is open for 3.5 s if waiting
    // counted. Counted from when it shows, it needs only about 1 s of them.
    plan({"after 3500 pin 1111", "after 1000 pin 2222"});
    PinAnswer first;
    std::jthread earlier([&] { first = askPin(someDialog(), seconds(20)); });
    // The second call must not start before the first one's dialog is up, or it could take the
    // turn and the first step of the plan.
    EXPECT_TRUE(eventually([&] { return transcript().find("GETPIN") != std::string::npos; }));
    const PinAnswer second = askPin(someDialog(), seconds(3));
    earlier.join();
    EXPECT_EQ(textOf(first.pin), "1111") << first.problem;
    EXPECT_EQ(second.outcome, DialogOutcome::accepted) << second.problem;
    EXPECT_EQ(textOf(second.pin), "2222");
    EXPECT_EQ(dialogBlocks().size(), 2u) << transcript();
}

// One row uses SIGTERM, which a program may catch, the other SIGKILL, which it cannot, each with a
// different kind of dialog.
struct KilledCase {
    const char* name;
    int signal;
    bool consent; // else a PIN dialog
};
void PrintTo(const KilledCase& item, std::ostream* out) {
    *out << item.name;
}

class KilledDialog : public Dialogs, public ::testing::WithParamInterface<KilledCase> {};

// A dialog program ended by another's signal (the service stopping ends its children) ends its
// call at once, as cancelled, and the waiting dialog shows right away, long before the first
// one's deadline. No dialog program holds the turn itself.
TEST_P(KilledDialog, EndsItsCallAndPassesTheTurnAtOnce) {
    const KilledCase& killed = GetParam();
    // The first dialog would answer only after 60 s, so in this test just the signal ends it. The
    // second step is for the dialog that waits.
    plan({"after 60000 pin 1", "always"});
    // Starts as a value the test does not expect, so a result that was never written cannot pass
    // for cancelled.
    DialogOutcome outcome = DialogOutcome::accepted;
    ConsentAnswer next;
    // The results are declared before the threads, and a jthread joins when destroyed, so an
    // assertion that returns early still leaves them alive until the threads are done.
    std::jthread first([&] {
        outcome = killed.consent ? askConsent("https://a.example", seconds(60)).outcome
                                 : askPin(someDialog(), seconds(60)).outcome;
    });
    ASSERT_TRUE(eventually([&] {
        const std::string log = transcript();
        return log.find("GETPIN") != std::string::npos || log.find("CONFIRM") != std::string::npos;
    }));
    // Asked only once the first dialog is seen in the transcript, so this call has to queue and
    // block 0 is the first one's.
    std::jthread second([&] { next = askConsent("https://b.example", seconds(60)); });
    const pid_t program = dialogProcess(0);
    // Must stop the test here: kill with -1 would signal every process this user may signal.
    ASSERT_GT(program, 0) << transcript();
    // An flock lock belongs to the open file, which forked programs share. If the dialog program
    // had inherited it, the turn would stay taken for as long as that program lived.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(program) + "/fd")) {
        std::error_code ignored;
        EXPECT_NE(fs::read_symlink(entry.path(), ignored), lockFile());
    }
    const auto start = Clock::now();
    ASSERT_EQ(kill(program, killed.signal), 0);
    first.join();
    second.join();
    // Both calls could last 60 s, so 20 s is ample on a slow machine and still tells a prompt end
    // from one at the deadline.
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(outcome, DialogOutcome::cancelled);
    EXPECT_EQ(next.choice, ConsentChoice::always) << next.problem;
    EXPECT_EQ(dialogBlocks().size(), 2u) << transcript();
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledDialog,
                         ::testing::Values(KilledCase{"PinBySigterm", SIGTERM, false},
                                           KilledCase{"ConsentBySigkill", SIGKILL, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Another process of the user holds the turn: the dialog shows once it has let go.
TEST_F(Dialogs, TurnIsSharedWithOtherProcesses) {
    // Made here because the other process opens the lock before any dialog has run and could have
    // created the folder.
    ASSERT_EQ(mkdir((runtime_ / "KORVENTAQuillar").c_str(), 0700), 0);
    // These strings are built before the fork, since allocating memory in the child is not
    // async-signal-safe.
    const std::string lock = lockFile().string();
    const std::string log = log_.string();
    const std::string done = "=== the other process lets go\n";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Only async-signal-safe calls in the child.
        const int file = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The byte is sent only after the lock is taken, so reading it tells the parent that the
        // turn is held.
        if (file < 0 || flock(file, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        // Holds the turn for 1 s and 500,000,000 ns, 1.5 s in all, long enough for the dialog to
        // be asked meanwhile.
        const timespec pause{1, 500000000};
        nanosleep(&pause, nullptr);
        // Written while the lock is still held, so this line has to come before the dialog's
        // block. The lock goes when the process exits and its descriptor is closed.
        const int transcript = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (transcript < 0 || write(transcript, done.data(), done.size()) < 0)
            _exit(1);
        // _exit skips the cleanup inherited from the test process, such as writing out its
        // buffered output a second time.
        _exit(0);
    }
    // With this end closed, the read below returns 0 if the child dies early; otherwise it would
    // block for ever.
    close(ready[1]);
    char byte = 0;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    PinAnswer answer;
    if (held) {
        plan({"pin 5"});
        answer = askPin(someDialog(), seconds(20));
    }
    int status = -1;
    // Reaped before any assertion can return, or TearDown would find the child still there.
    waitpid(other, &status, 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(textOf(answer.pin), "5") << answer.problem;
    EXPECT_TRUE(transcript().starts_with(done + "=== dialog")) << transcript();
}

TEST_F(Dialogs, TurnsLockIsPrivateWhateverTheUmask) {
    plan({"once"});
    // A umask of 0 removes no permission bits, so the modes checked below are the ones the code
    // asked for. The umask belongs to the whole process and is put back right after the call.
    const mode_t before = umask(0);
    const ConsentAnswer answer = askConsent("https://a.example", seconds(20));
    umask(before);
    EXPECT_EQ(answer.choice, ConsentChoice::once) << answer.problem;
    struct stat status {};
    // lstat does not follow links, so a link in place of the lock would show up as one.
    ASSERT_EQ(lstat(lockFile().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask also covers the set-user-ID, set-group-ID and sticky bits, which must be clear.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(lockFile().parent_path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// Where the turn cannot be kept safely, no dialog shows; the problem names the place.
TEST_F(Dialogs, UnsafeTurnShowsNoDialog) {
    const fs::path product = runtime_ / "KORVENTAQuillar";
    const fs::path elsewhere = folder_ / "elsewhere";
    fs::create_directory(elsewhere);
    // The target is private itself, so in the link cases only the link can be the reason for
    // refusing.
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    const struct {
        const char* what;
        std::function<void()> make;
        // The path the problem text must contain; it differs between the cases, so a general
        // message would not do.
        fs::path named;
    } cases[] = {
        {"a runtime folder others may enter",
         [&] {
             fs::permissions(runtime_,
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                             fs::perm_options::replace);
         },
         runtime_},
        {"a product folder others may enter",
         [&] {
             fs::create_directory(product);
             // Set explicitly because the umask affects what create_directory gives. The result is
             // 0710: one bit for the group is enough to be refused.
             fs::permissions(product, fs::perms::owner_all | fs::perms::group_exec,
                             fs::perm_options::replace);
         },
         product},
        {"a product folder that is a link",
         [&] { fs::create_directory_symlink(elsewhere, product); }, product},
        {"a lock that is a link",
         [&] {
             fs::create_directory(product);
             fs::permissions(product, fs::perms::owner_all, fs::perm_options::replace);
             // The target is an ordinary file in a private folder, so the lock is refused for
             // being a link and not for what it leads to.
             std::ofstream(elsewhere / "lock") << "";
             fs::create_symlink(elsewhere / "lock", lockFile());
         },
         lockFile()},
        {"a lock that is a folder",
         [&] {
             fs::create_directory(product);
             fs::permissions(product, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory(lockFile());
         },
         lockFile()},
    };
    plan({"pin 1"});
    for (const auto& c : cases) {
        c.make();
        const PinAnswer answer = askPin(someDialog(), seconds(20));
        EXPECT_EQ(answer.outcome, DialogOutcome::failed) << c.what;
        EXPECT_NE(answer.problem.find(c.named.string()), std::string::npos)
            << c.what << ": " << answer.problem;
        // Undoes the case before the next one. remove_all deletes a link itself and not what it
        // points to, so elsewhere stays for the later cases.
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(product);
    }
    // Checked once for all cases: any dialog shown by one of them would have left a block here.
    EXPECT_EQ(transcript(), "");
}

// ---- Consent --------------------------------------------------------------------------------

struct ConsentCase {
    const char* name;
    std::vector<std::string> plan;
    DialogOutcome outcome;
    ConsentChoice choice;
};
void PrintTo(const ConsentCase& item, std::ostream* out) {
    *out << item.name;
}

class ConsentTable : public Dialogs, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(ConsentTable, OutcomeAndChoice) {
    const ConsentCase& expected = GetParam();
    plan(expected.plan);
    const ConsentAnswer answer = askConsent("https://shop.example:8443", seconds(20));
    EXPECT_EQ(answer.outcome, expected.outcome) << answer.problem;
    EXPECT_EQ(answer.choice, expected.choice);
    // A problem text comes with a failure and with nothing else, so a cancel or a timeout must
    // leave it empty.
    EXPECT_EQ(answer.problem.empty(), expected.outcome != DialogOutcome::failed) << answer.problem;
}

// always, once and deny are the dialog's three buttons, OK, NOTOK and CANCEL. A refusal by button
// and a closed dialog give the same answer, cancelled and deny, and every row that is not accepted
// says deny.
INSTANTIATE_TEST_SUITE_P(
    Plans, ConsentTable,
    ::testing::Values(
        ConsentCase{"Always", {"always"}, DialogOutcome::accepted, ConsentChoice::always},
        ConsentCase{"Once", {"once"}, DialogOutcome::accepted, ConsentChoice::once},
        ConsentCase{"Deny", {"deny"}, DialogOutcome::cancelled, ConsentChoice::deny},
        ConsentCase{"Cancel", {"cancel"}, DialogOutcome::cancelled, ConsentChoice::deny},
        ConsentCase{"PinentryTimeout", {"timeout"}, DialogOutcome::timedOut, ConsentChoice::deny},
        ConsentCase{"Garbage", {"garbage"}, DialogOutcome::failed, ConsentChoice::deny},
        ConsentCase{"DiesWithoutAnswer", {"die"}, DialogOutcome::failed, ConsentChoice::deny},
        ConsentCase{"EmptyPlan", {}, DialogOutcome::cancelled, ConsentChoice::deny}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- What the dialog shows ------------------------------------------------------------------

TEST_F(Dialogs, TranscriptShowsTheTextsIntactAndNeverThePin) {
    // Holds what escaping could spoil: "%41" would arrive as "A" if its "%" were sent bare, and a
    // raw line feed would end the command early. The transcript is compared with the unescaped
    // text.
    const std::string description =
        "https://shop.example:8443 asks to sign with the token \"Card \xC3\x84\xC3\x96\" "
        "(certificate CN=Jane %41 Doe\nO=Example %%, Inc.\r\nC=DE).\nOnly 2 tries are left.";
    plan({"pin s3cr3t-PIN%25x"});
    const PinAnswer answer =
        askPin({"KORVENTAQuillar", description, "PIN:", "Wrong PIN, try again"}, seconds(30));
    ASSERT_EQ(answer.outcome, DialogOutcome::accepted) << answer.problem;
    EXPECT_EQ(textOf(answer.pin), "s3cr3t-PIN%x");

    const std::string log = transcript();
    EXPECT_NE(log.find("SETTITLE KORVENTAQuillar\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SETDESC " + description + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SETPROMPT PIN:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SETERROR Wrong PIN, try again\n"), std::string::npos) << log;
    EXPECT_NE(log.find("GETPIN\n"), std::string::npos) << log;
    EXPECT_NE(log.find("BYE\n"), std::string::npos) << log;
    // Looks for the start of the PIN only, so it is found whether or not the "%" after it was
    // escaped.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    // Not on a terminal: no terminal options.
    EXPECT_EQ(log.find("OPTION ttyname"), std::string::npos) << log;
    // Asked in this order.
    EXPECT_LT(log.find("SETTIMEOUT"), log.find("SETDESC"));
    // find gives the largest possible value for a missing text, so a missing left-hand side fails
    // these comparisons too.
    EXPECT_LT(log.find("SETERROR"), log.find("GETPIN"));
}

TEST_F(Dialogs, NoErrorLineWithoutAnError) {
    plan({"pin 1"});
    ASSERT_EQ(askPin(someDialog(), seconds(20)).outcome, DialogOutcome::accepted);
    // An empty error must send no SETERROR at all, not one with an empty text.
    EXPECT_EQ(transcript().find("SETERROR"), std::string::npos);
}

TEST_F(Dialogs, ConsentTranscriptNamesTheOriginAndTheButtons) {
    plan({"once"});
    ASSERT_EQ(askConsent("https://shop.example:8443", seconds(20)).choice, ConsentChoice::once);
    const std::string log = transcript();
    EXPECT_NE(log.find("SETTITLE KORVENTAQuillar\n"), std::string::npos) << log;
    // The origin is shown whole, scheme and port included, since that is what the user decides
    // about.
    EXPECT_NE(log.find("SETDESC https://shop.example:8443 wants to use your certificates\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SETOK Allow always\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SETNOTOK Allow once\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SETCANCEL Deny\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CONFIRM\n"), std::string::npos) << log;
    // A consent must never ask for the PIN.
    EXPECT_EQ(log.find("GETPIN"), std::string::npos) << log;
}

TEST_F(Dialogs, HugeSubjectIsCutToOneAssuanLine) {
    // No escaping is needed for an "x", so the length seen in the transcript is the length sent.
    // The "%" and the line feed at the end lie far past the cut.
    const std::string subject = "CN=" + std::string(100000, 'x') + "%\n";
    plan({"pin 9"});
    const PinAnswer answer =
        askPin({"KORVENTAQuillar", "Token T, certificate " + subject, "PIN:", ""}, seconds(20));
    ASSERT_EQ(answer.outcome, DialogOutcome::accepted) << answer.problem;
    const std::string log = transcript();
    const std::size_t start = log.find("SETDESC ");
    ASSERT_NE(start, std::string::npos);
    const std::string line = log.substr(start, log.find('\n', start) - start);
    // An Assuan line holds at most 1000 bytes: "SETDESC " takes 8 and leaves 992 for the text. The
    // lower bound shows that no more was cut than needed.
    EXPECT_LE(line.size(), 1000u);
    EXPECT_GT(line.size(), 990u);
    // The three bytes of the ellipsis in UTF-8, which tell the reader that the text was cut.
    EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x80\xA6");
}

// ---- SIGPIPE --------------------------------------------------------------------------------

// The pinentry ends without answering GETPIN; the BYE that follows is written to a pipe that
// nobody reads any more. The test process would die of SIGPIPE if it were not held back.
TEST_F(Dialogs, PinentryThatDiesMidExchangeDoesNotKillTheCaller) {
    // The test proves something only while SIGPIPE would end the process, so this is checked
    // before the dialogs run.
    ASSERT_TRUE(sigpipeIsDefault());
    plan({"die", "die"});
    const PinAnswer pin = askPin(someDialog(), seconds(20));
    EXPECT_EQ(pin.outcome, DialogOutcome::failed);
    const ConsentAnswer consent = askConsent("https://a.example", seconds(20));
    EXPECT_EQ(consent.outcome, DialogOutcome::failed);
    // Still alive here; TearDown checks that nothing is left held back or pending.
}

TEST_F(Dialogs, SigpipeHeldByTheCallerStaysHeld) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Plays a caller that has SIGPIPE blocked already; the dialog must put back that mask and not
    // simply unblock the signal.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    plan({"die"});
    EXPECT_EQ(askPin(someDialog(), seconds(20)).outcome, DialogOutcome::failed);
    EXPECT_TRUE(sigpipeHeld());
    // Whatever arose is the caller's to take.
    const timespec noWait{};
    // Takes a pending SIGPIPE before the mask is lifted, since unblocking would deliver it and end
    // the test process. The zero timeout makes this return at once when none is pending.
    sigtimedwait(&pipe, nullptr, &noWait);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// ---- The program's name, the escaping, the PIN buffer ----------------------------------------

TEST(PinentryProgram, ComesFromTheEnvironmentElseDebiansAlternative) {
    const char* saved = std::getenv("QUILLAR_PINENTRY");
    // Saved by hand because this test does not use the fixture; the null check keeps unset apart
    // from set but empty.
    const std::string before = saved != nullptr ? saved : "";
    unsetenv("QUILLAR_PINENTRY");
    EXPECT_EQ(pinentryProgram(), "/usr/bin/pinentry");
    // An empty value counts as not set.
    setenv("QUILLAR_PINENTRY", "", 1);
    EXPECT_EQ(pinentryProgram(), "/usr/bin/pinentry");
    setenv("QUILLAR_PINENTRY", "/opt/p/pinentry-x", 1);
    EXPECT_EQ(pinentryProgram(), "/opt/p/pinentry-x");
    if (saved != nullptr)
        setenv("QUILLAR_PINENTRY", before.c_str(), 1);
    else
        unsetenv("QUILLAR_PINENTRY");
}

TEST(AssuanArgument, EscapesPercentControlsAndALeadingBlank) {
    EXPECT_EQ(assuanArgument("100% sure", 100), "100%25 sure");
    EXPECT_EQ(assuanArgument("a\nb\rc\td", 100), "a%0Ab%0Dc%09d");
    // The length is given because of the zero byte inside: a, zero, b and DEL are four bytes.
    EXPECT_EQ(assuanArgument(std::string("a\0b\x7F", 4), 100), "a%00b%7F");
    // Only the first blank is escaped; the ones in the middle and at the end go as they are.
    EXPECT_EQ(assuanArgument(" x y ", 100), "%20x y ");
    EXPECT_EQ(assuanArgument("", 100), "");
    EXPECT_EQ(assuanArgument("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 100),
              "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(AssuanArgument, ReplacesInvalidUtf8AndBidiControls) {
    const std::string replacement = "\xEF\xBF\xBD";
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(assuanArgument("a\xFF"
                             "b",
                             100),
              "a" + replacement + "b");
    EXPECT_EQ(assuanArgument("\xC3", 100), replacement);                   // cut short
    // Each byte of an invalid sequence is replaced on its own: two here, and three for the encoded
    // surrogate below.
    EXPECT_EQ(assuanArgument("\xC0\xAF", 100), replacement + replacement); // overlong
    EXPECT_EQ(assuanArgument("\xED\xA0\x80", 100), replacement + replacement + replacement);
    // RIGHT-TO-LEFT OVERRIDE and FIRST STRONG ISOLATE could show "moc.elpmaxe" as another name.
    EXPECT_EQ(assuanArgument("x\xE2\x80\xAEy\xE2\x81\xA8z", 100),
              "x" + replacement + "y" + replacement + "z");
}

TEST(AssuanArgument, CutsAtAWholeCharacterWithAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    EXPECT_EQ(assuanArgument("abcdef", 6), "abcdef");
    // Seven bytes do not fit in six. The ellipsis takes three, which leaves three for "abc".
    EXPECT_EQ(assuanArgument("abcdefg", 6), "abc" + ellipsis);
    // Never half an escape or half a character.
    EXPECT_EQ(assuanArgument("ab%%%%", 8), "ab%25" + ellipsis);
    // Seven minus the ellipsis leaves four bytes. "ab" takes two and "%25" needs three, so no
    // escape fits; with eight, just one does.
    EXPECT_EQ(assuanArgument("ab%%%%", 7), "ab" + ellipsis);
    EXPECT_EQ(assuanArgument("ab\xC3\xA9\xC3\xA9\xC3\xA9", 8), "ab\xC3\xA9\xC3\xA9\xC3\xA9");
    // Four bytes remain beside the ellipsis: "ab" and one two-byte character. With room for six
    // only three remain, and the character is dropped whole.
    EXPECT_EQ(assuanArgument("ab\xC3\xA9\xC3\xA9\xC3\xA9", 7), "ab\xC3\xA9" + ellipsis);
    EXPECT_EQ(assuanArgument("ab\xC3\xA9\xC3\xA9\xC3\xA9", 6), "ab" + ellipsis);
    // The text does not fit and neither does the ellipsis, so nothing is left.
    EXPECT_EQ(assuanArgument("abc", 2), "");
    for (std::size_t room = 0; room < 40; ++room) {
        const std::string cut = assuanArgument(std::string(50, '%'), room);
        EXPECT_LE(cut.size(), room);
    }
    // The room is used in full: 989 letters and the three bytes of the ellipsis.
    EXPECT_EQ(assuanArgument(std::string(1 << 20, 'x'), 992).size(), 992u);
}

TEST(SecurePinBuffer, HoldsBytesUpToItsCapacity) {
    SecurePin pin;
    EXPECT_TRUE(pin.empty());
    EXPECT_STREQ(pin.data(), "");
    EXPECT_TRUE(pin.append("12"));
    // Split so that "\0" and "3" are not read as the single octal escape "\03".
    EXPECT_TRUE(pin.append(std::string_view("\0"
                                            "3",
                                            2)));
    EXPECT_EQ(std::string(pin.data(), pin.size()), std::string("12\0"
                                                               "3",
                                                               4));
    EXPECT_EQ(pin.data()[pin.size()], '\0');
    // Four bytes are held already, so this fills the buffer exactly, which is not yet too long.
    EXPECT_TRUE(pin.append(std::string(SecurePin::capacity - 4, 'x')));
    EXPECT_EQ(pin.size(), SecurePin::capacity);
    EXPECT_FALSE(pin.tooLong());
    EXPECT_FALSE(pin.append("y"));
    EXPECT_TRUE(pin.tooLong());
    EXPECT_EQ(pin.size(), SecurePin::capacity);
}

TEST(SecurePinBuffer, RefusesEveryAppendOnceTooLongUntilWiped) {
    SecurePin pin;
    EXPECT_TRUE(pin.append("abc"));
    // Three bytes and a full capacity do not fit. The append is refused as a whole, so "abc" stays
    // and no part of the new text is added.
    EXPECT_FALSE(pin.append(std::string(SecurePin::capacity, 'x')));
    EXPECT_EQ(std::string(pin.data(), pin.size()), "abc");
    // This byte would fit, but after an overflow the buffer refuses everything until it is wiped.
    // Otherwise a PIN with a piece missing could pass for a complete one.
    EXPECT_FALSE(pin.append("d"));
    pin.wipe();
    EXPECT_TRUE(pin.empty());
    EXPECT_FALSE(pin.tooLong());
    EXPECT_TRUE(pin.append("e"));
    EXPECT_EQ(std::string(pin.data(), pin.size()), "e");
}

TEST(SecurePinBuffer, WipeZerosTheBytesInPlace) {
    SecurePin pin;
    ASSERT_TRUE(pin.append("secret"));
    const char* bytes = pin.data();
    pin.wipe();
    // The same address shows that the bytes read below are the ones that held the PIN, not a fresh
    // buffer.
    EXPECT_EQ(pin.data(), bytes);
    // Goes one past the capacity to take in the closing zero.
    for (std::size_t i = 0; i < SecurePin::capacity + 1; ++i)
        ASSERT_EQ(bytes[i], '\0') << i;
}

TEST(SecurePinBuffer, MovesItsPageAndLeavesNothingBehind) {
    SecurePin first;
    ASSERT_TRUE(first.append("4711"));
    const char* page = first.data();
    SecurePin second(std::move(first));
    // The same address means the PIN changed owner without its bytes being copied, so no second
    // copy is left behind.
    EXPECT_EQ(second.data(), page);
    EXPECT_EQ(std::string(second.data(), second.size()), "4711");
    EXPECT_TRUE(first.empty()); // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_STREQ(first.data(), "");
    SecurePin third;
    ASSERT_TRUE(third.append("0000"));
    // The target already holds a PIN, which the move must replace completely.
    third = std::move(second);
    EXPECT_EQ(std::string(third.data(), third.size()), "4711");
    EXPECT_TRUE(second.empty()); // NOLINT(bugprone-use-after-move)
    // A moved-from PIN is usable again.
    EXPECT_TRUE(first.append("1"));
    EXPECT_EQ(std::string(first.data(), first.size()), "1");
}

TEST(SecurePinBuffer, IsLockedInMemoryWhereTheLimitAllows) {
    SecurePin pin;
    ASSERT_TRUE(pin.append("1"));
    // Locking can be refused (RLIMIT_MEMLOCK); the PIN is held either way.
    if (!pin.locked())
        GTEST_SKIP() << "mlock refused here";
    EXPECT_TRUE(pin.locked());
}

} // namespace
} // namespace quillar::sign
