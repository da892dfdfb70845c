/*
 * Gives each test its own folder tree and an environment pointing into it, then runs the real
 * programs there as child processes. The constructor sets the variables and writes the ini file
 * before it starts the first program, since a child inherits the environment as it is at its
 * start. Processes started without waiting are kept until the destructor ends them. Tests see
 * results from outside: log and monitor record are read afresh from disk at each look, and HTTPS
 * answers are parsed from the text a separate client program prints. Counting and removing root
 * certificates share one walk through the ROOT store.
 */
#include "windows_service.h"

#include <windows.h>

#include <wincrypt.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/files/folders.h"
#include "toolbox/encoding.h"
#include "version.h"
#include "json/jsonmap.h"

namespace quillar::testing {

namespace fs = std::filesystem;

namespace {

// Copies the char8_t text byte by byte, as it does not convert to std::string. On Windows
// path.string() would go through the ANSI code page instead and could not hold a name such as
// "Šifra.txt" on every machine.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A file that is missing or does not open reads as empty. Binary mode keeps "\r\n" as it stands.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The programs' folder (bin), from the test program's own folder.
std::string program(const char* name) {
    return platform::executePath() + "\\" + QUILLAR_PROGRAMS_FROM_TESTS + "\\" + name;
}

// The monitor stand-in, built in a folder of its own beside the test programs.
std::string monitorStandIn() {
    return platform::executePath() + "\\stand_in\\KORVENTAQuillarMonitor.exe";
}

// The file copied into the folder unless it is there.
void copyInto(const fs::path& folder, const std::string& file) {
    const fs::path from = fs::u8path(file);
    // copy_file without options fails when the target exists, so a copy still in place is left
    // alone and only a missing one is made again.
    if (!fs::exists(folder / from.filename()))
        fs::copy_file(from, folder / from.filename());
}

std::string clientProgram() {
    return platform::executePath() + "\\quillar_https_client.exe";
}

// The DER bytes of the first certificate of a PEM file.
std::string derOf(const fs::path& pemFile) {
    const std::string pem = readFile(pemFile);
    DWORD size = 0;
    // The first call has no buffer and only asks for the size; the second decodes. Either failure
    // gives an empty result, which forEachRootEntry turns into an exception.
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return {};
    std::string der(size, '\0');
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                &size, nullptr, nullptr))
        return {};
    // The second call has set size to the bytes it wrote. The length must be exact, because store
    // entries are compared by length first.
    der.resize(size);
    return der;
}

// Visits the entries of the local machine's ROOT store that hold these DER bytes, once the
// store has been read through: the visitor gets each entry for its own and deletes it from the
// store (true) or leaves it (false).
template <typename Visit>
void forEachRootEntry(const std::string& der, DWORD openFlags, Visit visit) {
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                        CERT_SYSTEM_STORE_LOCAL_MACHINE | openFlags, L"ROOT");
    if (store == nullptr)
        throw std::runtime_error("the local machine's ROOT store does not open");
    // Matches are gathered before any visit because each enumeration call frees the context passed
    // to it and continues from there; deleting that entry midway would break the walk. The
    // duplicate holds a reference of its own that outlives the enumeration.
    std::vector<PCCERT_CONTEXT> matches;
    PCCERT_CONTEXT entry = nullptr;
    while ((entry = ::CertEnumCertificatesInStore(store, entry)) != nullptr)
        if (!der.empty() && entry->cbCertEncoded == der.size() &&
            std::memcmp(der.data(), entry->pbCertEncoded, der.size()) == 0)
            matches.push_back(::CertDuplicateCertificateContext(entry));
    // A visitor returning true has deleted the entry, and the deletion also released the context.
    // Freeing it here again would release it twice.
    for (PCCERT_CONTEXT match : matches)
        if (!visit(match))
            ::CertFreeCertificateContext(match);
    ::CertCloseStore(store, 0);
    // Thrown only now so that the store is closed first; with no bytes to compare, nothing was
    // matched or visited.
    if (der.empty())
        throw std::runtime_error("no certificate in the PEM file");
}

// Sets a variable of this process's environment, which the programs it starts inherit.
void setVariable(const wchar_t* name, const fs::path& value) {
    ::SetEnvironmentVariableW(name, value.c_str());
}

// Keeps the folder names of fixtures in one process apart even if the random numbers repeat.
int counter = 0;

} // namespace

std::string echoRequest() {
    return parameterBody(R"({"SessionId":"","FunctionName":"Echo","LibDir":"QuillarDemo",)"
                         R"("ComName":"QuillarDemo","minServerVersion":")" +
                         std::string(service::serviceVersion) + R"("})");
}

std::string parameterBody(const std::string& json) {
    std::string encoded = base64Encode(json.data(), json.size());
    std::string body = "Parameter=";
    // These are the Base64 characters with a meaning of their own in a form or URL; a bare "+"
    // would be read as a blank. For example "{}" encodes to "e30=" and the body becomes
    // "Parameter=e30%3D".
    for (char c : encoded)
        body += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return body;
}

bool appearInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const std::size_t found = log.find(text, at);
        if (found == std::string::npos)
            return false;
        // The next search starts behind this match, so a text listed twice must occur twice. In
        // "Stop area Reset complete", "Reset complete" is found at 10 and the search goes on at
        // 24, where "Stop area" is no longer found.
        at = found + text.size();
    }
    return true;
}

WindowsService::WindowsService() {
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("quillar-service-" + std::to_string(random()) + "-" + std::to_string(++counter));
    for (const char* name : {"data", "temp", "log", "programs", "home"})
        fs::create_directories(root_ / name);
    setVariable(L"QUILLAR_STANDIN_RECORD", root_ / "monitor.record");
    // Windows keeps the home folder in two halves: C:\a\home becomes "C:" here and "\a\home" in
    // HOMEPATH.
    setVariable(L"HOMEDRIVE", home().root_name());
    setVariable(L"HOMEPATH", home().root_directory() / home().relative_path());
    setVariable(L"QUILLAR_DATA_DIR", root_ / "data");
    setVariable(L"TEMP", root_ / "temp");
    setVariable(L"TMP", root_ / "temp");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the worker runs.
    std::ofstream(root_ / "temp" / "KORVENTAQuillar.ini")
        << "[KORVENTAQuillar]\r\nLog File=" << utf8(root_ / "log" / "service.log")
        << "\r\nLog Level=5\r\n";
    // The files are checked as well because the exit code proves little: the worker also ends with
    // 0 on a switch it does not know.
    if (runWorker("-installCert") != 0 || !fs::exists(dataFolder() / "data.dat") ||
        !fs::exists(dataFolder() / "data.key") || !fs::exists(rootCertificate()))
        throw std::runtime_error("the worker wrote no installation certificate");
}

WindowsService::~WindowsService() {
    for (auto& child : started_) {
        if (!child->exitCodeIfEnded()) {
            child->kill();
            child->wait();
        }
    }
    // And what the worker started: monitors, watchdogs.
    for (const char* program : {"KORVENTAQuillarMonitor.exe", "KORVENTAQuillarWorker.exe"})
        for (int pid : running(program))
            platform::killProcessId(pid);
    // Must come before the folders go, as the certificate to look for is read from root.crt in
    // them. The catch keeps an exception from leaving the destructor, which would end the test
    // program.
    try {
        removeFromRootStore(rootCertificate());
    } catch (const std::exception&) {
        // Nothing was put there.
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

platform::ChildProcess& WindowsService::start(const std::string& argument) {
    std::vector<std::string> argv{program("KORVENTAQuillar.exe")};
    if (!argument.empty())
        argv.push_back(argument);
    // Only text logged after this point counts, so the result of a service started earlier does
    // not end the wait.
    const std::size_t before = log().size();
    auto child = platform::spawnHidden(argv);
    if (!child)
        throw std::runtime_error("the service did not start");
    // Taken before the move empties child. The object stays on the heap, so the reference holds
    // while started_ grows.
    platform::ChildProcess& service = *child;
    started_.push_back(std::move(child));
    // Running out of time is no error here: the service is returned all the same, and the caller
    // has to check the log or the exit code.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           log().find("KORVENTAQuillar initialization: ", before) == std::string::npos &&
           !service.exitCodeIfEnded())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return service;
}

platform::ChildProcess& WindowsService::startWorker(const std::string& argument) {
    auto child = platform::spawnHidden({program("KORVENTAQuillarWorker.exe"), argument});
    if (!child)
        throw std::runtime_error("the worker did not start");
    started_.push_back(std::move(child));
    return *started_.back();
}

int WindowsService::runWorker(const std::string& argument) const {
    return platform::runAndRead({program("KORVENTAQuillarWorker.exe"), argument}).exitCode;
}

platform::ProgramOutput
WindowsService::runCopiedWorker(const std::vector<std::string>& arguments) const {
    // Done before each run because a worker started with -delete removes its own file afterwards.
    copyInto(programs(), program("KORVENTAQuillarWorker.exe"));
    copyInto(programs(), monitorStandIn());
    std::vector<std::string> argv{utf8(programs() / "KORVENTAQuillarWorker.exe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return platform::runAndRead(argv);
}

platform::ChildProcess& WindowsService::startMonitor() {
    copyInto(programs(), monitorStandIn());
    auto child = platform::spawnHidden({utf8(programs() / "KORVENTAQuillarMonitor.exe")});
    if (!child)
        throw std::runtime_error("the monitor stand-in did not start");
    started_.push_back(std::move(child));
    return *started_.back();
}

std::string WindowsService::monitorRecord() const {
    return readFile(root_ / "monitor.record");
}

bool WindowsService::waitForMonitorRecord(const std::string& text, std::size_t from,
                                          int timeoutMs) const {
    return waitUntil(
        [&] {
            // One reading serves both tests. With from set to the record's size before an order,
            // only lines appended since then can match.
            const std::string record = monitorRecord();
            return record.size() > from && record.find(text, from) != std::string::npos;
        },
        timeoutMs);
}

std::string WindowsService::log() const {
    std::string all;
    std::error_code error;
    // The order of the files is unspecified, so the order of two texts means something only within
    // one file. A folder that cannot be opened gives an empty log.
    for (const auto& entry : fs::directory_iterator(root_ / "log", error))
        all += readFile(entry.path());
    return all;
}

bool WindowsService::waitForLog(const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Looks at least once, even with a timeout of 0, and searches the whole log, so a text logged
    // before the call counts at once.
    do {
        if (log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

WindowsReply WindowsService::post(const std::string& body, const std::vector<std::string>& options,
                                  int port) const {
    std::vector<std::string> argv{clientProgram(), "--body", body, "--header",
                                  "Origin: https://app.example"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("https://localhost:" + std::to_string(port) + "/");
    WindowsReply reply;
    reply.output = platform::runAndRead(argv).output;
    // The client prints either "error <number>" or "status <number>" with the JSON from the second
    // line on; 6 and 7 are the lengths of the two prefixes. Output of another form leaves status
    // and error at 0, with the text kept in output.
    if (reply.output.starts_with("error ")) {
        reply.error = std::atoi(reply.output.c_str() + 6);
        return reply;
    }
    if (!reply.output.starts_with("status "))
        return reply;
    reply.status = std::atoi(reply.output.c_str() + 7);
    const std::size_t line = reply.output.find('\n');
    std::string json = line == std::string::npos ? "" : reply.output.substr(line + 1);
    JsonMapPtr map(parseJsonMap(json.c_str()));
    // JSON that does not parse leaves the map null and the values empty.
    for (int i = 0; map && i < map->count; ++i) {
        const auto& entry = map->entries[i];
        // A value that is not valid Base64 gets a visible mark, so a test can tell it from a
        // missing key.
        reply.values[entry.key] =
            base64DecodeText(entry.value != nullptr ? entry.value : "").value_or("<undecodable>");
    }
    return reply;
}

int rootStoreEntries(const fs::path& pemFile) {
    int entries = 0;
    forEachRootEntry(derOf(pemFile), CERT_STORE_READONLY_FLAG,
                     [&](PCCERT_CONTEXT) {
                         ++entries;
                         // Leaves the entry in the store, which is open for reading only here.
                         return false;
                     });
    return entries;
}

void removeFromRootStore(const fs::path& pemFile) {
    forEachRootEntry(
        derOf(pemFile), CERT_STORE_OPEN_EXISTING_FLAG,
        [](PCCERT_CONTEXT entry) {
            ::CertDeleteCertificateFromStore(entry);
            // True even if the deletion failed, since the call releases the context in either
            // case.
            return true;
        });
}

std::vector<int> running(const char* program) {
    return platform::findProcessesByImage(program, true);
}

bool underWine() {
    // ntdll.dll is loaded in every process, so its handle needs no loading; only wine's exports
    // this function.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace quillar::testing
