// The desktop's windows on X11 through XCB, as an EWMH window manager publishes them:
// _NET_CLIENT_LIST on the root window, _NET_WM_PID and _NET_WM_NAME (else WM_NAME) on each
// window, and the _NET_WM_STATE message for "above". XCB answers a failed request with an error
// in its reply instead of through Xlib's process-wide error handler, so adapters that use Xlib
// (and may set their own handler) and this connection never see each other's errors; a display
// that goes away leaves the connection in an error state instead of ending the program.
#include "platform/desktop/desktop_windows.h"

#include "platform/process/broken_pipe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <pthread.h>
#include <xcb/xcb.h>

namespace quillar::platform {

namespace {

// Beyond any desktop: the longest window list read, in windows.
constexpr std::uint32_t maxListedWindows = 1u << 16;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// The reply to a property request; nothing when the request failed (the window is gone or the
// display was lost).
ReplyPtr<xcb_get_property_reply_t> propertyReply(xcb_connection_t* x,
                                                 xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(x, cookie, &error));
    if (error == nullptr)
        return reply;
    std::free(error);
    return nullptr;
}

std::string bytesOf(const xcb_get_property_reply_t& reply) {
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(&reply));
    const int length = xcb_get_property_value_length(&reply);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

std::string latin1ToUtf8(const std::string& text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

// The first maxCharacters characters of UTF-8 text; a sequence cut short at the end (a property
// read only in part) is dropped.
std::string firstCharacters(std::string text, std::size_t maxCharacters) {
    std::size_t characters = 0;
    std::size_t lastLead = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (characters == maxCharacters) {
            text.resize(i);
            return text;
        }
        ++characters;
        lastLead = i;
    }
    if (lastLead != std::string::npos) {
        const auto lead = static_cast<unsigned char>(text[lastLead]);
        const std::size_t wanted = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (text.size() - lastLead < wanted)
            text.resize(lastLead);
    }
    return text;
}

} // namespace

struct DesktopWindows::Connection {
    xcb_connection_t* x = nullptr;
    xcb_window_t root = XCB_NONE;
    xcb_atom_t clientList = XCB_NONE;
    xcb_atom_t processId = XCB_NONE;
    xcb_atom_t name = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
    xcb_atom_t state = XCB_NONE;
    xcb_atom_t above = XCB_NONE;

    ~Connection() {
        if (x != nullptr)
            xcb_disconnect(x);
    }
};

DesktopWindows::DesktopWindows(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

DesktopWindows::~DesktopWindows() {
    const BrokenPipeHeld held;
    connection_.reset();
}

std::unique_ptr<DesktopWindows> DesktopWindows::open() {
    const BrokenPipeHeld held;
    auto connection = std::make_unique<Connection>();
    int screenNumber = 0;
    // Without DISPLAY (a Wayland session without XWayland, a service outside a desktop) this
    // gives a connection in an error state, which is closed like any other.
    connection->x = xcb_connect(nullptr, &screenNumber);
    xcb_connection_t* x = connection->x;
    if (x == nullptr || xcb_connection_has_error(x) != 0)
        return nullptr;
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber && screen.rem > 0; ++i)
        xcb_screen_next(&screen);
    if (screen.rem <= 0)
        return nullptr;
    connection->root = screen.data->root;

    const struct {
        const char* name;
        xcb_atom_t* atom;
    } atoms[] = {
        {"_NET_CLIENT_LIST", &connection->clientList}, {"_NET_WM_PID", &connection->processId},
        {"_NET_WM_NAME", &connection->name},           {"UTF8_STRING", &connection->utf8},
        {"_NET_WM_STATE", &connection->state},         {"_NET_WM_STATE_ABOVE", &connection->above}};
    xcb_intern_atom_cookie_t cookies[std::size(atoms)];
    for (std::size_t i = 0; i < std::size(atoms); ++i)
        cookies[i] = xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(atoms[i].name)),
                                     atoms[i].name);
    bool interned = true;
    for (std::size_t i = 0; i < std::size(atoms); ++i) {
        xcb_generic_error_t* error = nullptr;
        const ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(x, cookies[i], &error));
        if (reply && error == nullptr)
            *atoms[i].atom = reply->atom;
        else
            interned = false;
        std::free(error);
    }
    if (!interned)
        return nullptr;
    return std::unique_ptr<DesktopWindows>(new DesktopWindows(std::move(connection)));
}

std::vector<TopLevelWindow> DesktopWindows::topLevelWindows() {
    const BrokenPipeHeld held;
    xcb_connection_t* x = connection_->x;
    std::vector<TopLevelWindow> windows;
    const auto list =
        propertyReply(x, xcb_get_property(x, 0, connection_->root, connection_->clientList,
                                          XCB_ATOM_WINDOW, 0, maxListedWindows));
    if (!list || list->type != XCB_ATOM_WINDOW || list->format != 32)
        return windows;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const std::size_t count =
        static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / sizeof(xcb_window_t);

    // Every process is asked for before the first answer is read: one round trip for the list.
    std::vector<xcb_get_property_cookie_t> cookies(count);
    for (std::size_t i = 0; i < count; ++i)
        cookies[i] =
            xcb_get_property(x, 0, ids[i], connection_->processId, XCB_ATOM_CARDINAL, 0, 1);
    windows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto owner = propertyReply(x, cookies[i]);
        if (!owner)
            continue;
        TopLevelWindow window{ids[i], std::nullopt};
        if (owner->type == XCB_ATOM_CARDINAL && owner->format == 32 &&
            xcb_get_property_value_length(owner.get()) >= 4)
            window.processId =
                *static_cast<const std::uint32_t*>(xcb_get_property_value(owner.get()));
        windows.push_back(window);
    }
    return windows;
}

std::optional<std::string> DesktopWindows::title(WindowId window, std::size_t maxCharacters) {
    const BrokenPipeHeld held;
    xcb_connection_t* x = connection_->x;
    // Four bytes per unit hold maxCharacters characters of any UTF-8 length.
    const auto units = static_cast<std::uint32_t>(std::min<std::size_t>(maxCharacters, 1u << 20));
    const xcb_get_property_cookie_t wideCookie =
        xcb_get_property(x, 0, window, connection_->name, connection_->utf8, 0, units);
    const xcb_get_property_cookie_t plainCookie =
        xcb_get_property(x, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, units);
    const auto wide = propertyReply(x, wideCookie);
    const auto plain = propertyReply(x, plainCookie);
    if (!wide || !plain)
        return std::nullopt;
    if (wide->type == connection_->utf8 && wide->format == 8)
        return firstCharacters(bytesOf(*wide), maxCharacters);
    if (plain->type == XCB_NONE || plain->format != 8)
        return std::string();
    if (plain->type == connection_->utf8)
        return firstCharacters(bytesOf(*plain), maxCharacters);
    // STRING is Latin-1; COMPOUND_TEXT starts out as Latin-1 as well.
    return firstCharacters(latin1ToUtf8(bytesOf(*plain)), maxCharacters);
}

bool DesktopWindows::keepAbove(WindowId window) {
    const BrokenPipeHeld held;
    xcb_connection_t* x = connection_->x;
    // A request to the window manager; moving or sizing the window is none of it.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = connection_->state;
    message.data.data32[0] = 1; // add the state
    message.data.data32[1] = connection_->above;
    message.data.data32[2] = 0;
    message.data.data32[3] = 1; // asked for by an application
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        x, 0, connection_->root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    xcb_generic_error_t* error = xcb_request_check(x, cookie);
    const bool sent = error == nullptr && xcb_connection_has_error(x) == 0;
    std::free(error);
    return sent;
}

} // namespace quillar::platform
