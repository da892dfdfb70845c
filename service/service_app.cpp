// The service's life: the start sequence, the wait for a stop order, the teardown.
#include "service_app.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/product.h"
#include "credentials.h"
#include "gate_rules.h"
#include "ipc/channel.h"
#include "listener.h"
#include "log/log.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "platform/process/termination_signal.h"
#include "program/crash_dump.h"
#include "program/log_setup.h"
#include "program/os_identity.h"
#include "program/program_names.h"
#include "session_work.h"
#include "sessions.h"
#include "toolbox/encoding.h"
#include "toolbox/files.h"
#include "top_window_watch.h"
#include "top_windows.h"
#include "version.h"

#ifndef QUILLAR_GIT_TIME
#define QUILLAR_GIT_TIME "unknown"
#endif

namespace quillar::service {

namespace {

// The name of its data folder and log lines (the product's, whatever the program file is called).
constexpr const char* programName = productName;
constexpr const char* channelName = serviceChannel;

std::atomic<bool> finalDone{false};

// A failure of the start sequence with the exit code it ends in.
class StartFailure : public std::runtime_error {
  public:
    StartFailure(const char* message, int code) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

struct ServiceState {
    PortList ports{};
    std::array<Listener, 3> ipv4;
    std::array<Listener, 3> ipv6;
    std::thread debugWatcher;
};

// A crash leaves a dump in the user's private state folder; the three newest are kept, with the
// session copies of the adapters they name (the next start empties the session folders).
void installCrashDumps() {
    constexpr unsigned keptDumps = 3;
    auto& handler = Singleton<forensic::ExceptionHandler>::instance();
    handler.add(std::make_unique<forensic::CrashDumpCallBack>(
        platform::privateStatePath(), productName, keptDumps, platform::copyPath("")));
}

void startUp(const std::string& commandLine, ServiceState& state) {
    // Crash handling first, before anything else runs.
    installCrashDumps();

    std::string copyPath = getCopyPath(programName);
    if (copyPath.empty())
        throw StartFailure("Extract copy path: Failed", 2);
    const bool logOn = setLog(programName);
    std::string machineId;
    getMachineId(machineId);

    logNormal("*************************************Quillar*********************************", "");
    logNormal("Quillar uuid: ", machineId.c_str());
    logNormal("Execute setting: ", "KORVENTA");
    logNormal("Compile time: ", __DATE__ " " __TIME__);
    logNormal("Git time: ", QUILLAR_GIT_TIME);

    if (!commandLine.empty() && commandLine != "0") {
        writeSeparatorLine();
        logWarning("Detected Quillar crash", "");
        if (const std::string dump =
                forensic::newestDump(platform::privateStatePath(), productName);
            !dump.empty())
            logWarning("Crash dump: ", dump.c_str());
        writeSeparatorLine();
    }

    if (const std::uint32_t flags = getOsFlags(); flags != 0) {
        const std::string environment =
            getOsName(flags) + ((flags & osFlag64Bit) != 0 ? " 64 bit" : " 32 bit");
        logNormal("Environment: ", environment.c_str());
    }

    stopFunction = &QuillarFinal;
    restartFunction = &QuillarFinal;
    finalFunction = &QuillarFinal;
    // SIGTERM (a system shutdown, kill) ends the service as the stop order does.
    if (!platform::handleTerminationRequests(&QuillarFinal))
        logWarning("Termination signal handler: ", "Fail");

    // The windows an adapter opens during a call that asks for it stay above the browser.
    setTopWindowEnforcement(&startTopWindowWatch, &stopTopWindowWatch);

    const std::string executePath = getProgramFolder();
    if (executePath.empty())
        throw StartFailure("Extract execute path: Failed", 2);
    logNormal("CopyPath: ", copyPath.c_str());
    if (const auto wide = utf8ToWide(executePath.c_str()))
        logNormalWide("Execute path: ", wide->c_str());
    else
        logNormal("Execute path: ", executePath.c_str());

    // Every listener may hold its full number of connections.
    platform::raiseOpenFileLimit(6 * std::uint64_t{connectionLimit} + 256);

    state.ports = parsePortList();
    const std::string portText = std::to_string(state.ports[0]) + " " +
                                 std::to_string(state.ports[1]) + " " +
                                 std::to_string(state.ports[2]);
    logNormal("Support port: ", portText.c_str());

    startIPC(channelName);
    copyPath = getCopyPath(programFileOf(channelName).c_str());

    initSessionArea(executePath, copyPath);
    logNormal("Quillar Version: ", serviceVersion);

    std::optional<std::string> certificate = readCertificate(copyPath);
    if (!certificate) {
        if (sendIPCMsgWin(channelName, monitorChannel, instructionStop))
            logNormal("Send message final result: ", "Success");
        else
            logError("Send message final result: ", "Fail");
        throw StartFailure("getCert: Failed", 2);
    }
    KeyText key = getKey(copyPath);
    if (!key)
        throw StartFailure("getKey: Failed", 1);
    const std::string priorities = buildPriorityText();

    int started = 0;
    for (std::size_t i = 0; i < state.ports.size(); ++i) {
        const platform::LoopbackAddress v4(state.ports[i], false);
        state.ipv4[i] = startListener(v4, certificate->c_str(), key.get(), priorities.c_str());
        // A port whose IPv4 listener is another user's (their service started first, or won
        // the race for it) stays theirs: half of it would only send each user's pages to the
        // other's service.
        if (!state.ipv4[i] && platform::isLoopbackPortHeldByAnotherUser(state.ports[i], false)) {
            const std::string status = "Detect port " + std::to_string(state.ports[i]) + " state: ";
            logNormal(status.c_str(), "Another user's on 127.0.0.1, try next port");
            continue;
        }
        const platform::LoopbackAddress v6(state.ports[i], true);
        state.ipv6[i] = startListener(v6, certificate->c_str(), key.get(), priorities.c_str());
        started += (state.ipv4[i] ? 1 : 0) + (state.ipv6[i] ? 1 : 0);
    }

    logNormal("", "HTTPS Mode");
    key.wipe();
    certificate.reset();

    if (started == 0)
        throw StartFailure("KORVENTAQuillar initialization: Failed", 1);
    logNormal("KORVENTAQuillar initialization: ", "Success");

    if (openDebugEvent(false)) {
        state.debugWatcher =
            std::thread([logOn] { debugModeWatcher(programStop(), programName, logOn); });
    } else {
        logErrorInt("Quillar debugStatusUpdateEvent init failed. ", debugEventError());
    }
    writeSeparatorLine();

    while (!finalDone.load())
        programStop().waitFor(std::chrono::milliseconds(100));
}

void tearDown(ServiceState& state) {
    stopIPC();
    // An adapter call that did not end within the stop's time still holds its suspended
    // connection: the engine must not be stopped under it, so the process ends here.
    if (sessionWorkRunning()) {
        logWarning(programName, " terminated with adapter calls running.");
        platform::endProcess(0);
    }
    for (std::size_t i = 0; i < state.ports.size(); ++i) {
        state.ipv4[i].reset();
        state.ipv6[i].reset();
        logNormalInt("Releasing port: ", state.ports[i]);
    }
    logNormal(programName, " terminated.");
    if (state.debugWatcher.joinable())
        state.debugWatcher.join();
}

} // namespace

void QuillarFinal() {
    releaseAllSessions();
    logNormal("[QuillarFinal] ", "Release adapters success");
    finalDone.exchange(true);
    programStop().set();
    logNormal("[QuillarFinal] ", "Ready to suicide");
}

int runService(const std::string& commandLine) {
    ServiceState state;
    int exitCode = 0;
    try {
        startUp(commandLine, state);
    } catch (const StartFailure& failure) {
        logError("Exception: ", failure.what());
        QuillarFinal();
        exitCode = failure.code();
    } catch (const std::exception& failure) {
        logError("Exception: ", failure.what());
        QuillarFinal();
    }
    tearDown(state);
    return exitCode;
}

} // namespace quillar::service
