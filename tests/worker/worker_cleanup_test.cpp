// The uninstallers' modes and the key converter, run as real processes: whether a component is
// left, the product's removal, deletion of a path with the folders it empties, and the worker's
// own file gone afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/process/process.h"
#include "worker_world.h"

namespace quillar::testing {
namespace {

namespace fs = std::filesystem;

using WorkerCleanup = WorkerWorld;

constexpr const char* certutil = "/usr/bin/certutil";

void writeFile(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An uninstaller that records its arguments.
fs::path makeUninstaller(const fs::path& folder, const fs::path& record) {
    const fs::path program = folder / "Uninstall.exe";
    writeFile(program, "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

// A component's libraries left below the program folder: the monitor is told to go on and
// nothing is removed. None left: the product's uninstaller runs silently and the libraries of the
// data folder go (hidden ones too), nothing else of it. Either way the worker deletes its own file.
TEST_F(WorkerCleanup, UninstallDetectKeepsOrRemovesTheProductByTheLibrariesLeft) {
    const struct {
        const char* what;
        std::vector<const char*> libraries; // below the program folder
        bool uninstalls;
        std::vector<const char*> lines;
    } cases[] = {
        {"component left",
         {"top.so", "Component/lib/part.so"},
         false,
         {"Uninstall detect result: TotolSize = 2 MainSize = 1", "->MonitorStart"}},
        {"top level only",
         {"top.so"},
         true,
         {"Uninstall detect result: TotolSize = 1 MainSize = 1", "->Unstall"}},
        {"nothing at the top",
         {"Component/part.so"},
         true,
         {"MainFileList: Detect error", "MainFileList: Uninstall mode", "->Unstall"}},
    };
    const fs::path record = root() / "uninstaller.record";
    const fs::path uninstaller = makeUninstaller(root() / "un install", record);
    start({(programs() / "KORVENTAQuillarMonitor").string()});
    ASSERT_TRUE(waitFor([&] { return monitorRecord().find(" started\n") != std::string::npos; }));
    // The installation's root, trusted in the user's certificate database.
    ASSERT_EQ(runWorker({"-installCert"}), 0);
    const fs::path database = home() / ".pki/nssdb";
    fs::create_directories(database);
    const std::string nss = "sql:" + database.string();
    ASSERT_EQ(platform::runAndRead({certutil, "-N", "-d", nss, "--empty-password"}).exitCode, 0);
    ASSERT_EQ(platform::runAndRead({certutil, "-A", "-d", nss, "-n", "by hand", "-t", "C,,", "-i",
                                    (data() / "root.crt").string()})
                  .exitCode,
              0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(programs());
        fs::create_directories(programs());
        installPrograms();
        for (const char* library : c.libraries)
            writeFile(programs() / library);
        fs::remove(record);
        for (const char* file : {"a.so", ".hidden.so", "keep.txt", "sub/b.so", "so.txt"})
            writeFile(data() / file);
        const std::size_t logBefore = log().size();
        const std::size_t recordBefore = monitorRecord().size();

        EXPECT_EQ(runWorker({"-uninstalldetect", uninstaller.string(), "second.exe"}), 0);
        const std::string text = log().substr(logBefore);
        EXPECT_NE(text.find("CmdLine: \"" + uninstaller.string() + "\" second.exe"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("argv[0] = " + uninstaller.string()), std::string::npos) << text;
        for (const char* line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_FALSE(fs::exists(worker())) << "the worker deletes its own file";
        for (const char* library : c.libraries)
            EXPECT_TRUE(fs::exists(programs() / library)) << library;
        EXPECT_TRUE(fs::exists(data() / "keep.txt"));
        EXPECT_TRUE(fs::exists(data() / "sub/b.so"));
        EXPECT_TRUE(fs::exists(data() / "so.txt"));
        if (c.uninstalls) {
            EXPECT_TRUE(waitFor([&] { return readText(record) == "/S\n"; })) << readText(record);
            EXPECT_FALSE(fs::exists(data() / "a.so"));
            EXPECT_FALSE(fs::exists(data() / ".hidden.so"));
            EXPECT_EQ(monitorRecord().substr(recordBefore), "");
        } else {
            EXPECT_NE(monitorRecord()
                          .substr(recordBefore)
                          .find("QuillarInstruction_MonitorStart from QuillarWorker-"),
                      std::string::npos)
                << monitorRecord();
            EXPECT_TRUE(fs::exists(data() / "a.so"));
            EXPECT_TRUE(fs::exists(data() / ".hidden.so"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_FALSE(fs::exists(record)) << "the uninstaller must not run";
            EXPECT_NE(platform::runAndRead({certutil, "-L", "-d", nss}).output.find("by hand"),
                      std::string::npos)
                << "the root stays trusted while the product stays";
        }
    }
    // The product's root left the user's trust with the product.
    EXPECT_EQ(platform::runAndRead({certutil, "-L", "-d", nss}).output.find("by hand"),
              std::string::npos);
    EXPECT_NE(log().find("Root CA store: user store " + database.string() + ": removed"),
              std::string::npos)
        << log();
}

// Two arguments, each a program: anything else is a parameter error, nothing is done and the
// worker keeps its file. The error's code 61005 reaches the parent as its low eight bits, all
// that an exit status holds here.
TEST_F(WorkerCleanup, UninstallDetectRefusesAWrongArgumentCount) {
    const fs::path record = root() / "uninstaller.record";
    const fs::path uninstaller = makeUninstaller(programs(), record);
    writeFile(data() / "a.so");
    const std::vector<std::vector<std::string>> wrong = {
        {"-uninstalldetect"},
        {"-uninstalldetect", uninstaller.string()},
        {"-uninstalldetect", uninstaller.string(), "second.exe", "third.exe"},
        {"-uninstalldetect", uninstaller.string(), "second.exe", "third.exe", "fourth.exe"},
    };
    for (const auto& arguments : wrong) {
        EXPECT_EQ(runWorker(arguments), 61005 & 0xFF) << arguments.size();
        EXPECT_TRUE(fs::exists(worker()));
    }
    EXPECT_EQ(count(log(), "Quillar uninstall detect: Parameter error"), wrong.size()) << log();
    // Letter case counts for this switch: another case is no switch at all.
    EXPECT_EQ(runWorker({"-UninstallDetect", uninstaller.string(), "second.exe"}), 0);
    EXPECT_TRUE(fs::exists(worker()));
    EXPECT_TRUE(fs::exists(data() / "a.so"));
    EXPECT_FALSE(fs::exists(record));
}

// A file goes, then each folder it leaves empty, up to the first that is not (or the home
// folder, which is never removed); a path ending in "/" starts with the folder; a symbolic link
// goes itself, never what it points to; "/" and the home folder are refused.
TEST_F(WorkerCleanup, DeleteRemovesThePathAndTheFoldersItEmptied) {
    writeFile(home() / "app/lib/deep/file.so");
    writeFile(home() / "with blank/inner/file.txt");
    writeFile(home() / "tree/kept.txt");
    fs::create_directories(home() / "links");
    fs::create_symlink(home() / "tree", home() / "links/to-tree");
    fs::create_directories(home() / "folder/empty");

    const struct {
        std::vector<std::string> arguments;
        std::vector<fs::path> gone;
    } cases[] = {
        {{"-delete", (home() / "app/lib/deep/file.so").string()}, {home() / "app"}},
        {{"-delete", "\"" + (home() / "with blank/inner/file.txt").string() + "\""},
         {home() / "with blank"}},
        {{"-delete", (home() / "links/to-tree").string()}, {home() / "links"}},
        {{"-delete", (home() / "folder/empty").string() + "/"}, {home() / "folder"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runWorker(c.arguments), 0) << c.arguments.back();
        for (const fs::path& path : c.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        EXPECT_FALSE(fs::exists(worker())) << "the worker deletes its own file";
    }
    EXPECT_TRUE(fs::exists(home() / "tree/kept.txt"));
    EXPECT_TRUE(fs::is_directory(home()));
    const std::string text = log();
    EXPECT_NE(text.find("File mode"), std::string::npos);
    EXPECT_NE(text.find("Delete " + (home() / "app/lib/deep/file.so").string() + " success"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Delete " + (home() / "app/lib").string() + " success"), std::string::npos)
        << text;

    for (const std::string& refused : {std::string("/"), home().string(), home().string() + "/",
                                       home().parent_path().string()}) {
        EXPECT_EQ(runWorker({"-delete", refused}), 0);
        EXPECT_NE(log().find("Delete refused: " + refused), std::string::npos) << refused;
    }
    EXPECT_TRUE(fs::exists(home() / "tree/kept.txt"));
    EXPECT_TRUE(fs::exists(root() / "log"));
}

// A file the user may not remove stays; the worker gives up after its retries.
TEST_F(WorkerCleanup, DeleteGivesUpOnAPathOutsideTheUsersReach) {
    // A folder only root may change, and a worker that is not root (root itself may remove
    // anything, so it runs as nobody).
    const fs::path shared = makeUniqueTestFolder("quillar-worker-shared");
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    writeFile(shared / "theirs.txt");
    const fs::path copy = shared / "KORVENTAQuillarWorker";
    fs::copy_file(worker(), copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    std::vector<std::string> argv{copy.string(), "-delete", (shared / "theirs.txt").string()};
    if (::geteuid() == 0)
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    else
        fs::permissions(shared, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(platform::startHidden(argv, true), 0);
    EXPECT_TRUE(fs::exists(shared / "theirs.txt"));
    fs::permissions(shared, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(shared);
}

// The developer's converter appends the key's bytes as a C array to Cert.h in the current folder.
TEST_F(WorkerCleanup, KeyToByteAppendsTheKeysBytesToCertHeader) {
    const fs::path folder = root() / "keys";
    writeFile(folder / "key_RSA.bin", std::string("\x30\x0a\xff", 3));
    writeFile(folder / "ec.bin", std::string("\x01\xab\x00\x05", 4)); // up to the zero byte
    writeFile(folder / "empty.bin", "");
    writeFile(folder / "huge.bin");
    fs::resize_file(folder / "huge.bin", 100 << 20);
    const auto inFolder = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string(),
                                      worker().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        installPrograms();
        return platform::startHidden(argv, true);
    };
    const fs::path header = folder / "Cert.h";
    const struct {
        std::vector<std::string> arguments;
        std::string appended;
    } cases[] = {
        {{"-KeyToByte", "key_RSA.bin"}, "byte RSAKey[] = { 0x30, 0xA, 0xFF};"},
        {{"-KeyToByte", "ec.bin"}, "byte ECKey[] = { 0x1, 0xAB};"},
        {{"-KeyToByte", "empty.bin"}, "};"},
        {{"-keytobyte", "ec.bin"}, ""},
        {{"-KeyToByte", "missing.bin"}, ""},
        {{"-KeyToByte", "huge.bin"}, ""},
    };
    for (const auto& c : cases) {
        const std::string before = readText(header);
        EXPECT_EQ(inFolder(c.arguments), 0) << c.arguments.back();
        EXPECT_EQ(readText(header), before + c.appended) << c.arguments.back();
    }
    EXPECT_NE(log().find("Key file too large: 104857600"), std::string::npos) << log();
}

} // namespace
} // namespace quillar::testing
