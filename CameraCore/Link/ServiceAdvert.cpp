#include "CameraCore/Link/ServiceAdvert.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "Platform/Log/Log.h"
#include "Platform/MessageBus/MessageBus.h"
#include "Platform/Net/CloseOnExec.h"

namespace mirola {

namespace {
constexpr std::string_view kLog = "Mirola command server: ";
// How long the system bus has to answer before Avahi's client is made, and
// how long until the next try when it did not (or no daemon was there).
constexpr int busAnswerMs = 1000;
constexpr unsigned retryAfterMs = 10000;
}

// Everything below runs on the poll's own thread (callbacks, with the poll's
// lock held by the poll), except what is marked for any thread. Nothing a
// caller does waits on the bus or the daemon: the connection is made on the
// poll's thread, and publish and withdraw leave a wish the thread takes up.
struct ServiceAdvert::Avahi {
    Options options;
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiTimeout* retry = nullptr;  // the next try to reach the daemon
    int wishFd = -1;                // an eventfd: a wish waits
    bool threadRunning = false;
    std::string said;  // the last reason logged for not being advertised
    std::string name;
    std::optional<uint16_t> port;
    std::string macID;

    // Any thread: what publish and withdraw asked for last.
    std::mutex wishLock;
    std::optional<uint16_t> wishPort;
    std::string wishMacID;

    mutable std::mutex shownLock;  // guards `shown` for readers on any thread
    std::optional<std::string> shown;

    explicit Avahi(Options o) : options(std::move(o)) {}

    // Once per reason: a bus or daemon that stays away is retried quietly.
    void notAdvertised(const std::string& why) {
        if (why == said) return;
        said = why;
        log::info(std::string(kLog) + "not advertised on the network (" + why +
                  "); phones can still reach it by address");
    }

    void setShown(std::optional<std::string> value) {
        std::lock_guard guard(shownLock);
        shown = std::move(value);
    }

    bool wanted() {
        std::lock_guard guard(wishLock);
        return wishPort.has_value();
    }

    void tryAgainLater() {
        timeval at{};
        avahi_elapse_time(&at, retryAfterMs, 0);
        api->timeout_update(retry, &at);
    }

    void connect() {
        // Avahi's client reaches its daemon over the system bus with calls
        // that wait for ever on a bus that takes the connection and never
        // answers: the bus must answer first, within the bound.
        MessageBus::Failure failure;
        if (!MessageBus::connect(MessageBus::Which::system, busAnswerMs / 1000.0, failure)) {
            notAdvertised(failure.why);
            tryAgainLater();
            return;
        }
        int error = 0;
        // NO_FAIL: without a daemon the client waits for one instead of failing.
        client = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &Avahi::clientEvent, this, &error);
        if (!client) {
            notAdvertised(avahi_strerror(error));
            tryAgainLater();
        } else if (avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING) {
            notAdvertised("no Avahi daemon yet");
        }
    }

    void dropGroup() {
        if (group) avahi_entry_group_reset(group);
        setShown(std::nullopt);
    }

    // The wish of publish or withdraw, taken up.
    static void wishCallback(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
        auto* self = static_cast<Avahi*>(userdata);
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
        {
            std::lock_guard guard(self->wishLock);
            self->port = self->wishPort;
            self->macID = self->wishMacID;
        }
        if (!self->port) {
            self->dropGroup();
        } else if (self->client) {
            self->register_(self->client);
        }
    }

    static void retryCallback(AvahiTimeout*, void* userdata) {
        auto* self = static_cast<Avahi*>(userdata);
        if (!self->client) self->connect();
    }

    void register_(AvahiClient* c) {
        if (!port || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING) return;
        if (!group) {
            group = avahi_entry_group_new(c, &Avahi::groupEvent, this);
            if (!group) {
                log::error(std::string(kLog) + "cannot make the advert: " + avahi_strerror(avahi_client_errno(c)));
                return;
            }
        }
        avahi_entry_group_reset(group);
        setShown(std::nullopt);
        if (name.empty()) {
            const char* host = avahi_client_get_host_name(c);
            name = options.name ? *options.name : (host && *host ? host : "Mirola");
        }
        const std::string txt = std::string(PairingWire::macIDKey) + "=" + macID;
        for (int tries = 0; tries < 100; ++tries) {
            AvahiStringList* list = avahi_string_list_new(txt.c_str(), nullptr);
            const int ret = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                 AvahiPublishFlags(0), name.c_str(),
                                                                 options.type.c_str(), nullptr, nullptr, *port, list);
            avahi_string_list_free(list);
            if (ret == AVAHI_ERR_COLLISION) {
                rename();
                avahi_entry_group_reset(group);
                continue;
            }
            if (ret < 0) {
                log::error(std::string(kLog) + "cannot advertise " + options.type + ": " + avahi_strerror(ret));
                return;
            }
            if (const int committed = avahi_entry_group_commit(group); committed < 0)
                log::error(std::string(kLog) + "cannot advertise " + options.type + ": " + avahi_strerror(committed));
            return;
        }
    }

    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        log::info(std::string(kLog) + "the name \"" + name + "\" is taken, trying \"" + next + "\"");
        name = next;
        avahi_free(next);
    }

    static void groupEvent(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Avahi*>(userdata);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // A withdraw that came meanwhile wins.
                if (!self->wanted()) break;
                self->setShown(self->name);
                self->said.clear();
                log::info(std::string(kLog) + "advertised as \"" + self->name + "\" (" + self->options.type + ")");
                if (self->options.onEstablished) self->options.onEstablished(self->name);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host has the name: the next alternative, as Avahi does.
                self->rename();
                self->register_(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->setShown(std::nullopt);
                log::error(std::string(kLog) + "advert failed: " +
                           avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    static void clientEvent(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Avahi*>(userdata);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->register_(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name changes: register again once it runs.
                self->dropGroup();
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->notAdvertised("no Avahi daemon yet");
                break;
            case AVAHI_CLIENT_FAILURE:
                self->setShown(std::nullopt);
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon or the bus went away: wait for the next one.
                    self->group = nullptr;  // freed with its client
                    avahi_client_free(c);
                    if (self->client == c) self->client = nullptr;
                    self->connect();
                } else {
                    self->notAdvertised(avahi_strerror(avahi_client_errno(c)));
                }
                break;
        }
    }
};

std::shared_ptr<ServiceAdvert> ServiceAdvert::create(Options options) {
    return std::make_shared<ServiceAdvert>(Pass{}, std::move(options));
}

ServiceAdvert::ServiceAdvert(Pass, Options options) : avahi_(std::make_unique<Avahi>(std::move(options))) {
    Avahi& a = *avahi_;
    // Avahi's wake-up pipe is made without close-on-exec.
    const net::CloseOnExecSweep sweep;
    a.poll = avahi_threaded_poll_new();
    sweep.seal();
    a.wishFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!a.poll || a.wishFd < 0) {
        a.notAdvertised("no event loop");
        return;
    }
    a.api = avahi_threaded_poll_get(a.poll);
    // Before the thread runs, nothing else touches the poll. The first try
    // is due at once, on the poll's thread.
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    const bool ready = a.api->watch_new(a.api, a.wishFd, AVAHI_WATCH_IN, &Avahi::wishCallback, &a) != nullptr &&
                       (a.retry = a.api->timeout_new(a.api, &now, &Avahi::retryCallback, &a)) != nullptr;
    a.threadRunning = ready && avahi_threaded_poll_start(a.poll) >= 0;
    if (!a.threadRunning) a.notAdvertised("no event thread");
}

ServiceAdvert::~ServiceAdvert() {
    Avahi& a = *avahi_;
    if (a.poll) {
        // Waits for a try under way, whose waits are bounded.
        if (a.threadRunning) avahi_threaded_poll_stop(a.poll);
        if (a.client) avahi_client_free(a.client);
        avahi_threaded_poll_free(a.poll);  // its watches and timeouts with it
    }
    if (a.wishFd >= 0) ::close(a.wishFd);
}

void ServiceAdvert::publish(uint16_t port, std::string macID) {
    {
        std::lock_guard guard(avahi_->wishLock);
        avahi_->wishPort = port;
        avahi_->wishMacID = std::move(macID);
    }
    wake();
}

void ServiceAdvert::withdraw() {
    {
        std::lock_guard guard(avahi_->wishLock);
        avahi_->wishPort.reset();
    }
    avahi_->setShown(std::nullopt);
    wake();
}

void ServiceAdvert::wake() {
    if (avahi_->wishFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(avahi_->wishFd, &one, sizeof one);
}

std::optional<std::string> ServiceAdvert::establishedName() const {
    std::lock_guard guard(avahi_->shownLock);
    return avahi_->shown;
}

}  // namespace mirola
