// Session events from systemd-logind over sd-bus: the Lock and Unlock signals of our session
// object and changes of its Active property.
#include "platform/desktop/session_events.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/ipc/message_window.h"

namespace quillar::platform {
namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// A bus without a session manager answers at once; a hung one must not hold up start-up.
constexpr std::uint64_t callTimeoutUsec = 3'000'000;

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

class ErrorScope {
  public:
    ErrorScope() = default;
    ~ErrorScope() { sd_bus_error_free(&error_); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
    sd_bus_error* get() { return &error_; }

  private:
    sd_bus_error error_{nullptr, nullptr, 0}; // SD_BUS_ERROR_NULL, without a C compound literal
};

// Object path of our session; empty when the session manager does not know it.
std::string findSessionPath(sd_bus* bus) {
    const char* id = std::getenv("XDG_SESSION_ID");
    sd_bus_message* raw = nullptr;
    int result = id && *id ? sd_bus_message_new_method_call(bus, &raw, loginService, loginPath,
                                                            managerInterface, "GetSession")
                           : sd_bus_message_new_method_call(bus, &raw, loginService, loginPath,
                                                            managerInterface, "GetSessionByPID");
    if (result < 0)
        return {};
    Message call(raw);
    result = id && *id
                 ? sd_bus_message_append(call.get(), "s", id)
                 : sd_bus_message_append(call.get(), "u", static_cast<std::uint32_t>(::getpid()));
    if (result < 0)
        return {};
    ErrorScope error;
    sd_bus_message* rawReply = nullptr;
    if (sd_bus_call(bus, call.get(), callTimeoutUsec, error.get(), &rawReply) < 0)
        return {};
    Message reply(rawReply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path)
        return {};
    return path;
}

class LogindEvents final : public SessionEvents {
  public:
    explicit LogindEvents(Bus bus) : bus_(std::move(bus)) {}

    bool subscribe(const std::string& sessionPath) {
        const std::string common =
            "type='signal',sender='" + std::string(loginService) + "',path='" + sessionPath + "',";
        const std::string lock = common + "interface='" + sessionInterface + "',member='Lock'";
        const std::string unlock = common + "interface='" + sessionInterface + "',member='Unlock'";
        const std::string changed = common +
                                    "interface='org.freedesktop.DBus.Properties',"
                                    "member='PropertiesChanged',arg0='" +
                                    sessionInterface + "'";
        return addMatch<&LogindEvents::onLock>(lock) && addMatch<&LogindEvents::onUnlock>(unlock) &&
               addMatch<&LogindEvents::onPropertiesChanged>(changed);
    }

    int fd() const override { return sd_bus_get_fd(bus_.get()); }

    short pollEvents() const override {
        const int events = sd_bus_get_events(bus_.get());
        return static_cast<short>(events < 0 ? 0 : events);
    }

    int timeoutMs() const override {
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus_.get(), &until) < 0 || until == UINT64_MAX)
            return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        if (until <= nowUsec)
            return 0;
        const std::uint64_t ms = (until - nowUsec + 999) / 1000;
        return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
    }

    bool process(std::vector<std::uint64_t>& codes) override {
        codes_ = &codes;
        int result;
        do {
            result = sd_bus_process(bus_.get(), nullptr);
        } while (result > 0);
        codes_ = nullptr;
        return result >= 0;
    }

  private:
    using Handler = int (LogindEvents::*)(sd_bus_message*);

    template <Handler handler> static int call(sd_bus_message* message, void* self, sd_bus_error*) {
        return (static_cast<LogindEvents*>(self)->*handler)(message);
    }

    template <Handler handler> bool addMatch(const std::string& rule) {
        sd_bus_slot* raw = nullptr;
        if (sd_bus_add_match(bus_.get(), &raw, rule.c_str(), &call<handler>, this) < 0)
            return false;
        slots_.emplace_back(raw);
        return true;
    }

    void emit(std::uint64_t code) {
        if (codes_)
            codes_->push_back(code);
    }

    int onLock(sd_bus_message*) {
        emit(sessionLock);
        return 0;
    }

    int onUnlock(sd_bus_message*) {
        emit(sessionUnlock);
        return 0;
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated): only Active matters.
    int onPropertiesChanged(sd_bus_message* message) {
        const char* interface = nullptr;
        if (sd_bus_message_read(message, "s", &interface) < 0 ||
            sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0)
            return 0;
        while (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* name = nullptr;
            if (sd_bus_message_read(message, "s", &name) < 0)
                return 0;
            int active = 0;
            if (name && std::strcmp(name, "Active") == 0 &&
                sd_bus_message_read(message, "v", "b", &active) >= 0)
                emit(active ? sessionConsoleConnect : sessionConsoleDisconnect);
            else if (sd_bus_message_skip(message, "v") < 0)
                return 0;
            if (sd_bus_message_exit_container(message) < 0)
                return 0;
        }
        return 0;
    }

    Bus bus_;
    std::vector<Slot> slots_; // released before the bus
    std::vector<std::uint64_t>* codes_ = nullptr;
};

} // namespace

std::unique_ptr<SessionEvents> openSessionEvents() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0)
        return nullptr;
    Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), callTimeoutUsec);
    const std::string path = findSessionPath(bus.get());
    if (path.empty())
        return nullptr;
    auto events = std::make_unique<LogindEvents>(std::move(bus));
    if (!events->subscribe(path))
        return nullptr;
    return events;
}

} // namespace quillar::platform
