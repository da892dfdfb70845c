// One look of the top-window watcher at a desktop of 50 top-level windows, all of them known
// already (what each 300 ms look costs during an adapter call), against one bare read of the
// window manager's list (_NET_CLIENT_LIST), measured in the same run. The desktop is Xvfb with
// openbox, started here.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#include "platform/desktop/desktop_windows.h"
#include "platform/process/process.h"
#include "ratio_runner.h"
#include "top_window_watch.h"

namespace fs = std::filesystem;
using namespace quillar;

namespace {

// Both benchmarks check against this number: the list must hold exactly this many windows, and so
// must the watcher.
constexpr int windowCount = 50;

// Opened by main once DISPLAY points at the private server; the helpers below all use this one
// connection, so none of them may run earlier.
xcb_connection_t* connection = nullptr;
xcb_window_t root = 0;
xcb_atom_t clientList = 0;
std::unique_ptr<platform::DesktopWindows> desktop;
// Empty until the windows are listed, because main builds it and lets it record them before the
// timing starts.
std::optional<service::WatchedWindows> watched;

// Asks the server for the atom of a name. The second argument 0 makes the server create the atom
// when it does not exist yet, so XCB_NONE comes back only when the request itself fails. The reply
// is allocated by xcb and belongs to the caller, hence the free; free accepts null.
xcb_atom_t atom(const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
}

// The number of windows in the list; -1 when it cannot be read.
int readClientList() {
    // The length counts 32-bit units, so 1 << 16 allows 65536 window ids in one round trip, far
    // more than this desktop holds.
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, root, clientList, XCB_ATOM_WINDOW, 0, 1u << 16);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    // The value length is in bytes and each window id takes 4, so 200 bytes mean 50 windows. A
    // property that is not set yet gives a reply of length 0 and so counts as 0 windows, not as
    // -1.
    const int count = reply != nullptr ? xcb_get_property_value_length(reply) / 4 : -1;
    std::free(reply);
    return count;
}

// Polls up to 500 times with 20 ms between tries, about 10 seconds plus the time the condition
// itself takes. The condition is tested before the first sleep, so one that already holds costs no
// delay.
template <typename Condition> bool waitFor(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A window shown while openbox is still starting can stay unmanaged for good: a probe window is
// shown until the window manager lists one.
bool managerManages() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // Each attempt maps a new probe and watches the list for about a second (50 × 20 ms) before
    // destroying it, so the whole search gives up after some 20 seconds.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const xcb_window_t probe = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, probe);
        xcb_flush(connection);
        bool listed = false;
        for (int i = 0; i < 50 && !listed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Exactly 1 is expected because the probe is the only window shown on this private
            // display so far.
            listed = readClientList() == 1;
        }
        xcb_destroy_window(connection, probe);
        xcb_flush(connection);
        // The destroyed probe must also leave the list; otherwise it could be counted among the
        // windows opened next, and the wait for exactly 50 could be met too early.
        if (listed)
            return waitFor([] { return readClientList() == 0; });
    }
    return false;
}

// Creates and maps the windows, each with a title and the id of this process. Main hands the same
// process id to the watcher.
void openWindows() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t processAtom = atom("_NET_WM_PID");
    const std::uint32_t processId = platform::processId();
    for (int i = 0; i < windowCount; ++i) {
        const xcb_window_t window = xcb_generate_id(connection);
        // Staggers the windows by 10 pixels, up to 490 for the last one, which keeps all of them
        // within the 1024x768 screen.
        const auto at = static_cast<std::int16_t>(10 * i);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, at, at, 160, 100,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const std::string title = "Window " + std::to_string(i);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()),
                            title.data());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, processAtom,
                            XCB_ATOM_CARDINAL, 32, 1, &processId);
        xcb_map_window(connection, window);
    }
    // xcb only queues requests; without the flush the last windows might not reach the server
    // while main waits for them.
    xcb_flush(connection);
}

std::string readText(const fs::path& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// The reference is one full round trip to the server. The count is tested in every pass, so a
// failed read (-1) or a changed desktop marks the run as an error instead of giving a misleading
// time.
void BM_ClientListRead(benchmark::State& state) {
    for (auto _ : state)
        if (readClientList() != windowCount)
            state.SkipWithError("the list changed");
}

// Main has already made a record look, so the windows are known when these raise looks are timed.
void BM_WatcherLook(benchmark::State& state) {
    for (auto _ : state)
        watched->look(*desktop, service::WatchPhase::raise);
    // Tested after the loop to stay out of the timing: a count other than 50 means the looks did
    // not measure the case of known windows only.
    if (watched->count() != static_cast<std::size_t>(windowCount))
        state.SkipWithError("the watcher noted new windows");
}

BENCHMARK(BM_ClientListRead);
BENCHMARK(BM_WatcherLook);

} // namespace

int main(int argc, char** argv) {
    const fs::path folder =
        fs::temp_directory_path() / ("quillar-bench-top-" + std::to_string(platform::processId()));
    fs::create_directories(folder);
    const fs::path displayFile = folder / "display";
    // The file path is passed as $0 of the shell command, so it needs no quoting inside the
    // script. Xvfb picks a free display and writes its number to descriptor 3, which is redirected
    // to that file. exec puts Xvfb in the shell's place, so killing the child later ends the
    // server itself.
    auto server = platform::spawnHidden({"/bin/sh", "-c",
                                         "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 "
                                         "-nolisten tcp 3>\"$0\"",
                                         displayFile.string()});
    // The trailing newline shows that the number is complete; a file holding only part of it would
    // name a wrong display.
    if (!server || !waitFor([&] { return readText(displayFile).ends_with("\n"); })) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // A file with "99" and a newline becomes DISPLAY ":99". This has to be set before openbox is
    // started and before xcb_connect, which reads it when given a null name.
    const std::string number = readText(displayFile);
    ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    const fs::path config = folder / "openbox.xml";
    std::ofstream(config)
        << "<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><keyboard/></openbox_config>\n";
    auto manager = platform::spawnHidden(
        {"/usr/bin/openbox", "--sm-disable", "--config-file", config.string()});

    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    // Stays 1 until the benchmarks have run, so each failed step below falls through to the same
    // message and the same clean-up.
    int result = 1;
    if (xcb_connection_has_error(connection) == 0) {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        clientList = atom("_NET_CLIENT_LIST");
        if (manager && managerManages()) {
            openWindows();
            desktop = platform::DesktopWindows::open();
            // The window manager lists windows asynchronously, so the recording look has to wait
            // until all 50 are there; a later arrival would be new to the watcher during the
            // timing.
            if (desktop && waitFor([] { return readClientList() == windowCount; })) {
                watched.emplace(platform::processId(), true, service::initialWindowListCapacity);
                watched->look(*desktop, service::WatchPhase::record);
                const auto medians = quillar::bench::runForMedians(argc, argv);
                if (medians.count("BM_ClientListRead") && medians.count("BM_WatcherLook") &&
                    medians.at("BM_ClientListRead") > 0)
                    std::printf("median watcher look (%d windows) = %.1f us, client-list read = "
                                "%.1f us, ratio %.2fx\n",
                                windowCount, medians.at("BM_WatcherLook") / 1000.0,
                                medians.at("BM_ClientListRead") / 1000.0,
                                medians.at("BM_WatcherLook") / medians.at("BM_ClientListRead"));
                result = 0;
            }
        }
    }
    if (result != 0)
        std::fprintf(stderr, "no desktop with %d windows came up\n", windowCount);
    // The watcher and the desktop go before the server is killed. xcb_disconnect is also due after
    // a failed connect, since xcb_connect returns an object to be freed even then.
    watched.reset();
    desktop.reset();
    xcb_disconnect(connection);
    // The window manager is stopped before the server it is connected to, and each child is waited
    // for before its files are deleted.
    for (auto* child : {&manager, &server})
        if (*child) {
            (*child)->kill();
            (*child)->wait();
        }
    fs::remove_all(folder);
    return result;
}
