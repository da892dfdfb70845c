// Pages that sign with a card in a real PC/SC stack: pcscd with the virtual reader driver (vpcd,
// two readers on ports 35963 and 35964), our bridge (tests/card/card_bridge.c) that puts the
// card libcacard emulates from an NSS database into a reader, and OpenSC's PKCS#11 module, which
// p11-kit lists beside the SoftHSM2 tokens of the signing tests. The test program runs through
// tests/card/in_card_namespace.sh (a network namespace, a private /run/pcscd). pcscd and the
// bridges are started here, as the invoking user (root, where the tests run as root), and ended
// by their process ids; the service runs as a user of its own when the tests run as root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signature_checks.h"
#include "signing_pages.h"

extern char** environ;

namespace quillar::testing {

inline constexpr const char* cardSubject = "CN=Quillar Card Signer,O=KORVENTAQuillar Tests,C=TW";
inline constexpr const char* secondCardSubject =
    "CN=Quillar Second Card Signer,O=KORVENTAQuillar Tests,C=TW";
inline constexpr const char* cardToken = "Quillar Card Signer"; // OpenSC names it by its holder
inline constexpr const char* pcscdProgram = "/usr/sbin/pcscd";
inline constexpr const char* vpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
inline constexpr const char* openscModule = "/usr/share/p11-kit/modules/opensc-pkcs11.module";

// pcscd and the two cards' bridges, each a child of the test ended by its process id.
class CardStack {
  public:
    static constexpr std::array<int, 2> ports{35963, 35964};

    // Makes the two cards (tests/card/make_cards.sh) below the folder.
    explicit CardStack(std::filesystem::path folder) : folder_(std::move(folder)) {
        made_ = platform::runAndRead(
            {"/bin/bash", QUILLAR_MAKE_CARDS, (folder_ / "cards").string(), std::string(pin)});
    }
    ~CardStack() {
        for (pid_t& bridge : bridges_)
            end(bridge);
        end(pcscd_);
    }
    CardStack(const CardStack&) = delete;
    CardStack& operator=(const CardStack&) = delete;

    // What the machine lacks for the stack, or nothing.
    static std::optional<std::string> missing() {
        if (!std::getenv("QUILLAR_CARD_NAMESPACE"))
            return "no private network and mount namespace with /run/pcscd (the tests run "
                   "through tests/card/in_card_namespace.sh, and it could not make one)";
        if (std::string(QUILLAR_CARD_BRIDGE).empty())
            return "the card bridge was not built (libcacard-dev missing when configured)";
        for (const char* file : {pcscdProgram, vpcdDriver, openscModule})
            if (!std::filesystem::exists(file))
                return std::string(file) + " missing (scripts/bootstrap.sh installs it)";
        return std::nullopt;
    }

    bool made() const { return made_.exitCode == 0; }
    std::string madeOutput() const { return made_.output + made_.errors; }
    // ca.pem, card1.pem, card2.pem (and .der).
    std::filesystem::path work() const { return folder_ / "cards/work"; }

    // Starts pcscd in the foreground and waits for its socket.
    bool startPcscd() {
        std::filesystem::remove("/run/pcscd/pcscd.comm");
        pcscd_ = spawn({pcscdProgram, "-f"}, folder_ / "pcscd.log");
        return waitUntil([] { return std::filesystem::exists("/run/pcscd/pcscd.comm"); }, 10000,
                         20);
    }
    void stopPcscd() { end(pcscd_); }
    std::string pcscdLog() const { return readAll(folder_ / "pcscd.log"); }

    // The card (0 or 1) into the reader of the same number, or out of it.
    void insert(int card) {
        const std::string name = "card" + std::to_string(card + 1);
        bridges_[card] = spawn({QUILLAR_CARD_BRIDGE, (folder_ / "cards" / name).string(),
                                std::to_string(ports[card]), "signer"},
                               folder_ / (name + "-bridge.log"));
    }
    void pull(int card) { end(bridges_[card]); }

  private:
    static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> arguments;
        for (const std::string& argument : argv)
            arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // SIGTERM, and SIGKILL when it has not ended within 5 s.
    static void end(pid_t& pid) {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }

    std::filesystem::path folder_;
    platform::ProgramOutput made_;
    pid_t pcscd_ = -1;
    std::array<pid_t, 2> bridges_{-1, -1};
};

// The signing pages with the card stack: pcscd running and the first card in its reader before
// the service starts (unless pcscdAtStart_ is false). Run as root, the service runs as a user id
// no account has, which owns the test's private folders.
class CardPages : public Signing {
  protected:
    void SetUp() override {
        if (const auto lacking = CardStack::missing())
            GTEST_SKIP() << "card tests skipped: " << *lacking;
        ASSERT_TRUE(tokens_.made()) << tokens_.madeOutput();
        ASSERT_TRUE(cards_.made()) << cards_.madeOutput();
        setenv("QUILLAR_CARD_SERVICE_PROGRAM", QUILLAR_CARD_SERVICE_PROGRAM, 1);
        if (platform::userId() == 0)
            serveAsUnusedUser();
        if (pcscdAtStart_) {
            ASSERT_TRUE(cards_.startPcscd()) << cards_.pcscdLog();
        }
        cards_.insert(0);
        service_ = &harness_.start();
        ASSERT_TRUE(harness_.waitForLog("KORVENTAQuillar initialization: Success"))
            << harness_.log();
    }
    void TearDown() override { unsetenv("QUILLAR_CARD_SERVICE_UID"); }

    // The plan file is rewritten by the pinentry, which runs as the service's user.
    void answers(const std::vector<std::string>& lines) const {
        Signing::answers(lines);
        if (serviceUser_)
            ::chown(tokens_.plan().c_str(), *serviceUser_, *serviceUser_);
    }

    // The listing by subject; empty when the answer is not a list (its code in *answer).
    std::map<std::string, nlohmann::json> listed(const std::string& session,
                                                 const std::string& origin,
                                                 std::string* answer = nullptr) const {
        const std::string text = call(session, origin, "GetCertificates");
        if (answer)
            *answer = text;
        std::map<std::string, nlohmann::json> bySubject;
        const auto array = nlohmann::json::parse(text, nullptr, false);
        if (array.is_array())
            for (const auto& entry : array)
                bySubject[entry["subject"].get<std::string>()] = entry;
        return bySubject;
    }
    // Waits until the listing has (or lacks) the certificate of that subject; its id, or "".
    std::string waitForCertificate(const std::string& session, const std::string& origin,
                                   const std::string& subject, bool present = true,
                                   int timeoutMs = 15000) const {
        std::string id;
        waitUntil(
            [&] {
                const auto all = listed(session, origin);
                const auto found = all.find(subject);
                id = found == all.end() ? "" : found->second["id"].get<std::string>();
                return id.empty() != present;
            },
            timeoutMs, 100);
        return id;
    }

    // openssl's verdict on a signature of the hash by the key of the card's certificate
    // (card1.pem, card2.pem).
    bool cardVerifies(const std::string& certificate, const std::string& hash,
                      const std::string& signature, const std::vector<std::string>& options) const {
        return signatureVerifies(harness_.folder(), cards_.work() / certificate, hash, signature,
                                 options);
    }

    CardStack cards_{harness_.folder()};
    bool pcscdAtStart_ = true;
    std::optional<uid_t> serviceUser_;

  private:
    // A user id with no account and no group, given the test's folders (HOME, the runtime
    // folder, the data folder, the tokens, the dialogs' plan and transcript).
    void serveAsUnusedUser() {
        for (uid_t id = 47000; id < 60000; ++id)
            if (!::getpwuid(id) && !::getgrgid(id)) {
                serviceUser_ = id;
                break;
            }
        ASSERT_TRUE(serviceUser_) << "no unused user id";
        const uid_t id = *serviceUser_;
        // The checkout may lie in a folder only root may enter: that user runs copies of the
        // service with its adapters and of the dialog program, in the test's folder.
        namespace fs = std::filesystem;
        const fs::path program = QUILLAR_CARD_SERVICE_PROGRAM;
        const fs::path copies = harness_.folder() / "programs";
        fs::create_directories(copies);
        fs::copy_file(program, copies / program.filename());
        for (const char* adapter : {"QuillarSign", "QuillarDemo"})
            fs::copy(program.parent_path() / adapter, copies / adapter,
                     fs::copy_options::recursive);
        fs::copy_file(QUILLAR_SCRIPTED_PINENTRY, copies / "scripted_pinentry.py");
        setenv("QUILLAR_CARD_SERVICE_PROGRAM", (copies / program.filename()).c_str(), 1);
        setenv("QUILLAR_PINENTRY", (copies / "scripted_pinentry.py").c_str(), 1);
        ::lchown(harness_.folder().c_str(), id, id);
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(harness_.folder()))
            ::lchown(entry.path().c_str(), id, id);
        setenv("QUILLAR_CARD_SERVICE_UID", std::to_string(id).c_str(), 1);
    }
};

// The same with pcscd started only when the test says so.
class CardPagesBeforePcscd : public CardPages {
  protected:
    CardPagesBeforePcscd() { pcscdAtStart_ = false; }
};

} // namespace quillar::testing
