// The certificates' plan from the data folder's files, the worker's runs with their time limit,
// and the notification's text.
#include "first_start.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "about_text.h"
#include "base/ascii.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/system/clock.h"
#include "program/installation.h"

namespace quillar::monitor {

namespace {

constexpr const char* logTitle = "First start: ";
// The files read here are a few lines; a certificate is below 64 KiB.
constexpr std::size_t smallFile = 64 * 1024;

std::string inFolder(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

bool present(const std::string& folder, const char* name) {
    return platform::fileSize(inFolder(folder, name)).has_value();
}

std::optional<std::int64_t> secondsOf(std::string_view text) {
    text = trimmed(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The service certificate's NotAfter, the second line of the dates file.
std::optional<std::int64_t> notAfterOf(const std::string& folder) {
    const auto text = platform::readFileStart(inFolder(folder, certificateDatesFile), smallFile);
    if (!text)
        return std::nullopt;
    const std::size_t lineEnd = text->find('\n');
    if (lineEnd == std::string::npos)
        return std::nullopt;
    const std::string_view rest = std::string_view(*text).substr(lineEnd + 1);
    return secondsOf(rest.substr(0, rest.find('\n')));
}

// The text's lines without their blanks, empty ones left out.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (const std::string_view line = trimmed(text.substr(0, end)); !line.empty())
            lines.push_back(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

std::string firstLine(std::string_view text) {
    const std::vector<std::string_view> lines = linesOf(text);
    return lines.empty() ? std::string() : std::string(lines.front());
}

struct WorkerRun {
    bool done = false;    // ended with 0
    std::string output;   // standard output
    std::string problem;  // why not done
    bool stopped = false; // cut short because the monitor is ending
};

// Runs the worker with the switch; its lines go to the log.
WorkerRun runWorker(const FirstStartSetup& setup, const std::vector<std::string>& switches) {
    std::vector<std::string> argv{setup.worker};
    argv.insert(argv.end(), switches.begin(), switches.end());
    std::string command = "KORVENTAQuillarWorker";
    for (const std::string& word : switches)
        command += " " + word;
    logNormal(logTitle, ("running " + command).c_str());

    const platform::BoundedOutput result = platform::runBounded(
        argv, static_cast<int>(setup.workerLimit.count()), setup.stopping, smallFile);
    WorkerRun run;
    run.output = result.run.output;
    for (const std::string* text : {&result.run.output, &result.run.errors})
        for (const std::string_view line : linesOf(*text))
            logNormal("First start: worker: ", std::string(line).c_str());
    if (result.cutShort && setup.stopping && setup.stopping()) {
        run.stopped = true;
        run.problem = "the monitor is ending";
    } else if (result.cutShort) {
        run.problem = command + " did not end within " +
                      std::to_string(setup.workerLimit.count() / 1000) + " s and was ended";
    } else if (result.run.exitCode == platform::startFailed) {
        run.problem = setup.worker + " could not be started";
    } else if (result.run.exitCode != 0) {
        run.problem = command + " ended with " + std::to_string(result.run.exitCode);
        const std::string said =
            firstLine(result.run.errors.empty() ? result.run.output : result.run.errors);
        if (!said.empty())
            run.problem += ": " + said;
    } else {
        run.done = true;
    }
    return run;
}

// The first line of the worker's output that names a failure.
std::string failureLine(const std::string& output) {
    for (const std::string_view line : linesOf(output))
        if (line.find("failed") != std::string_view::npos ||
            line.find("cannot") != std::string_view::npos)
            return std::string(line);
    return {};
}

std::string rootFingerprint(const std::string& folder) {
    const auto text = platform::readFileStart(inFolder(folder, rootCertificateFile), smallFile);
    const auto fingerprint = text ? certificateFingerprint(*text) : std::nullopt;
    return fingerprint.value_or("");
}

std::string importedFingerprint(const std::string& folder) {
    const auto text = platform::readFileStart(inFolder(folder, importedRootFile), smallFile);
    return text ? std::string(trimmed(*text)) : std::string();
}

std::string quoted(const std::string& worker, const char* switches) {
    return "\"" + worker + " " + switches + "\"";
}

} // namespace

CertificatePlan planCertificates(const std::string& copyPath, std::int64_t now) {
    using Step = CertificatePlan::Step;
    if (copyPath.empty())
        return {Step::install, "the data folder cannot be made"};
    for (const char* name : {certificateFile, keyFile, rootCertificateFile})
        if (!present(copyPath, name))
            return {Step::install, std::string("no certificates yet (") + name + " is missing)"};
    const std::optional<std::int64_t> notAfter = notAfterOf(copyPath);
    if (!notAfter)
        return {Step::renew, std::string(certificateDatesFile) + " cannot be read"};
    const std::string ends = formatCertDate(std::to_string(*notAfter), false);
    if (*notAfter <= now)
        return {Step::renew, "the service certificate expired on " + ends};
    if (*notAfter - now < renewalMarginDays * 24 * 3600)
        return {Step::renew, "the service certificate expires on " + ends};
    return {Step::none, "the service certificate is valid until " + ends};
}

std::string prepareInstallation(const FirstStartSetup& setup) {
    using Step = CertificatePlan::Step;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch())
            .count();
    if (setup.copyPath.empty())
        logError(logTitle, "the data folder cannot be made");
    else
        logNormal("First start: data folder ", setup.copyPath.c_str());

    std::vector<std::string> notice;
    bool failed = false;
    const CertificatePlan plan = planCertificates(setup.copyPath, now);
    if (!setup.copyPath.empty())
        logNormal(logTitle, plan.reason.c_str());
    if (plan.step != Step::none) {
        const bool renew = plan.step == Step::renew;
        const WorkerRun run =
            runWorker(setup, renew ? std::vector<std::string>{"-installCert", "-renew"}
                                   : std::vector<std::string>{"-installCert"});
        if (run.stopped)
            return {};
        if (run.done) {
            logNormal(logTitle, renew ? "certificates renewed" : "certificates made");
            notice.push_back(renew ? "KORVENTAQuillar renewed its certificates."
                                   : "KORVENTAQuillar made its certificates.");
        } else if (renew) {
            logError("First start: the certificates could not be renewed: ", run.problem.c_str());
            notice.push_back("KORVENTAQuillar could not renew its certificates (" + run.problem +
                             "): run " + quoted(setup.worker, "-installCert -renew") + " by hand.");
            failed = true;
        } else {
            logError("First start: the certificates could not be made: ", run.problem.c_str());
            notice.push_back("KORVENTAQuillar could not make its certificates (" + run.problem +
                             "), so the service cannot start: run " +
                             quoted(setup.worker, "-installCert") + ", then " +
                             quoted(setup.worker, "-importRootCACert -user") + " by hand.");
            failed = true;
        }
    }

    const std::string root = setup.copyPath.empty() ? "" : rootFingerprint(setup.copyPath);
    if (root.empty()) {
        if (!failed) {
            logError(logTitle, "there is no root to import");
            notice.push_back("KORVENTAQuillar has no root for your browsers to trust: run " +
                             quoted(setup.worker, "-installCert -renew") + ", then " +
                             quoted(setup.worker, "-importRootCACert -user") + " by hand.");
            failed = true;
        }
    } else if (importedFingerprint(setup.copyPath) == root) {
        logNormal("First start: the root is in the user's stores already: ", root.c_str());
    } else {
        const WorkerRun run = runWorker(setup, {"-importRootCACert", "-user"});
        if (run.stopped)
            return {};
        if (importedFingerprint(setup.copyPath) == root) {
            logNormal("First start: the root is in every store of the user: ", root.c_str());
            notice.push_back(notice.empty() || failed
                                 ? "KORVENTAQuillar put its root into your browsers' "
                                   "certificate stores: they now trust the service."
                                 : "Your browsers now trust the service.");
        } else {
            std::string problem = run.done ? failureLine(run.output) : run.problem;
            if (problem.empty())
                problem = "see the log";
            logError("First start: the root could not be put into every store of the user: ",
                     problem.c_str());
            notice.push_back("KORVENTAQuillar's root could not be put into every browser's "
                             "certificate store (" +
                             problem + "), so browsers may not trust the service: run " +
                             quoted(setup.worker, "-importRootCACert -user") + " by hand.");
            failed = true;
        }
    }
    if (failed)
        notice.push_back("The log has the details.");

    std::string text;
    for (const std::string& sentence : notice)
        text += (text.empty() ? "" : " ") + sentence;
    if (!text.empty())
        logNormal("First start: notice: ", text.c_str());
    return text;
}

} // namespace quillar::monitor
