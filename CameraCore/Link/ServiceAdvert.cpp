#include "CameraCore/Link/ServiceAdvert.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "Platform/Log/Log.h"
#include "Platform/Net/CloseOnExec.h"

namespace mirola {

namespace {
constexpr std::string_view kLog = "Mirola command server: ";
}

// Everything below runs either on the poll's own thread (callbacks, with the
// poll's lock held by the poll) or under avahi_threaded_poll_lock.
struct ServiceAdvert::Avahi {
    Options options;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    bool threadRunning = false;
    bool warned = false;
    std::string name;
    std::optional<uint16_t> port;
    std::string macID;

    mutable std::mutex shownLock;  // guards `shown` for readers on any thread
    std::optional<std::string> shown;

    explicit Avahi(Options o) : options(std::move(o)) {}

    void warnOnce(const std::string& why) {
        if (warned) return;
        warned = true;
        log::info(std::string(kLog) + "not advertised on the network (" + why +
                  "); phones can still reach it by address");
    }

    void setShown(std::optional<std::string> value) {
        std::lock_guard guard(shownLock);
        shown = std::move(value);
    }

    void connect() {
        int error = 0;
        // NO_FAIL: without a daemon the client waits for one instead of failing.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Avahi::clientEvent, this, &error);
        if (!client) {
            warnOnce(avahi_strerror(error));
        } else if (avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING) {
            warnOnce("no Avahi daemon yet");
        }
    }

    void dropGroup() {
        if (group) avahi_entry_group_reset(group);
        setShown(std::nullopt);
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
                self->setShown(self->name);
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
                self->warnOnce("no Avahi daemon yet");
                break;
            case AVAHI_CLIENT_FAILURE:
                self->setShown(std::nullopt);
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: wait for the next one.
                    self->group = nullptr;  // freed with its client
                    avahi_client_free(c);
                    if (self->client == c) self->client = nullptr;
                    self->connect();
                } else {
                    self->warnOnce(avahi_strerror(avahi_client_errno(c)));
                }
                break;
        }
    }
};

std::shared_ptr<ServiceAdvert> ServiceAdvert::create(Options options) {
    return std::make_shared<ServiceAdvert>(Pass{}, std::move(options));
}

ServiceAdvert::ServiceAdvert(Pass, Options options) : avahi_(std::make_unique<Avahi>(std::move(options))) {
    // Avahi's wake-up pipe is made without close-on-exec.
    const net::CloseOnExecSweep sweep;
    avahi_->poll = avahi_threaded_poll_new();
    sweep.seal();
    if (!avahi_->poll) {
        avahi_->warnOnce("no event loop");
        return;
    }
    avahi_->connect();
    avahi_->threadRunning = avahi_threaded_poll_start(avahi_->poll) >= 0;
    if (!avahi_->threadRunning) avahi_->warnOnce("no event thread");
}

ServiceAdvert::~ServiceAdvert() {
    if (!avahi_->poll) return;
    if (avahi_->threadRunning) avahi_threaded_poll_stop(avahi_->poll);
    if (avahi_->client) avahi_client_free(avahi_->client);
    avahi_threaded_poll_free(avahi_->poll);
}

void ServiceAdvert::publish(uint16_t port, std::string macID) {
    if (!avahi_->poll) return;
    if (avahi_->threadRunning) avahi_threaded_poll_lock(avahi_->poll);
    avahi_->port = port;
    avahi_->macID = std::move(macID);
    if (avahi_->client) avahi_->register_(avahi_->client);
    if (avahi_->threadRunning) avahi_threaded_poll_unlock(avahi_->poll);
}

void ServiceAdvert::withdraw() {
    if (!avahi_->poll) return;
    if (avahi_->threadRunning) avahi_threaded_poll_lock(avahi_->poll);
    avahi_->port.reset();
    avahi_->dropGroup();
    if (avahi_->threadRunning) avahi_threaded_poll_unlock(avahi_->poll);
}

std::optional<std::string> ServiceAdvert::establishedName() const {
    std::lock_guard guard(avahi_->shownLock);
    return avahi_->shown;
}

}  // namespace mirola
