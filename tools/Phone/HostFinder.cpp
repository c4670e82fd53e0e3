/*
 * Browses for one service type over Avahi and collects the hosts it resolves. findHosts() drives a
 * poll loop on the calling thread; browsed() starts a resolver for each service announced, and
 * resolved() turns its result into a host entry. All three share one Search on findHosts()'s
 * stack, passed as the callbacks' data pointer, and it needs no lock because the callbacks run
 * inside that loop. Setting done ends the loop before its deadline.
 */
#include "tools/Phone/HostFinder.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>

#include <chrono>
#include <cstring>

#include "CameraCore/Link/PairingWire.h"

namespace mirola::phonetool {

namespace {

struct Search {
    AvahiSimplePoll* poll = nullptr;
    std::optional<std::string> wantedID;
    FoundList found;
    // Resolvers started and not yet reported. A zero alone does not mean the end, since more
    // services may still be listed, so it is read together with allForNow.
    int resolving = 0;
    bool allForNow = false;
    bool done = false;
};

std::string txtID(AvahiStringList* txt) {
    AvahiStringList* item = avahi_string_list_find(txt, std::string(PairingWire::macIDKey).c_str());
    if (!item) return {};
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    std::string id;
    // The pair's strings are allocated by Avahi and freed below. An entry without a value leaves
    // the id empty.
    if (avahi_string_list_get_pair(item, &key, &value, &size) == 0 && value) id.assign(value, size);
    avahi_free(key);
    avahi_free(value);
    return id;
}

// Runs for success and failure alike and frees its resolver, so each one lowers the count exactly
// once.
void resolved(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
              AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* s = static_cast<Search*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        FoundHost host{name ? name : "", txtID(txt), text, port};
        // A link-local IPv6 address is only dialable with its interface.
        if (address->proto == AVAHI_PROTO_INET6 && host.address.rfind("fe80", 0) == 0) {
            // For example, fe80::1 seen on eth0 becomes fe80::1%eth0; if the interface has no name
            // any more, the address stays bare.
            char ifname[IF_NAMESIZE] = {};
            if (if_indextoname(static_cast<unsigned>(interface), ifname)) host.address += std::string("%") + ifname;
        }
        // The id is compared before the host is moved into the list, which may empty it.
        if (s->wantedID && host.id == *s->wantedID) s->done = true;
        s->found.hosts.push_back(std::move(host));
    }
    avahi_service_resolver_free(r);
    --s->resolving;
    // With a wanted id, the end of the listing does not end the search: that host may still appear
    // before the deadline.
    if (s->allForNow && s->resolving == 0 && !s->wantedID) s->done = true;
}

void browsed(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* s = static_cast<Search*>(data);
    AvahiClient* client = avahi_service_browser_get_client(b);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            // Resolves on the interface and protocol the service was seen on, so one computer can
            // appear more than once. Only a resolver that was really created is counted, or the
            // count would never return to zero.
            if (avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), resolved, s))
                ++s->resolving;
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            s->allForNow = true;
            // Covers an empty network and resolvers that finished before the listing did;
            // resolved() covers the other order.
            if (s->resolving == 0 && !s->wantedID) s->done = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            s->found.error = std::string("browsing failed: ") + avahi_strerror(avahi_client_errno(client));
            s->done = true;
            break;
        default: break;
    }
}

}  // namespace

FoundList findHosts(double seconds, const std::optional<std::string>& wantedID) {
    Search s;
    s.wantedID = wantedID;
    s.poll = avahi_simple_poll_new();
    if (!s.poll) return {{}, "cannot make an Avahi poll"};
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(s.poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client) {
        avahi_simple_poll_free(s.poll);
        return {{}, std::string("no Avahi daemon: ") + avahi_strerror(error)};
    }
    const std::string type(PairingWire::serviceType);
    AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                             nullptr, AvahiLookupFlags(0), browsed, &s);
    if (!browser) s.found.error = std::string("cannot browse: ") + avahi_strerror(avahi_client_errno(client));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (browser && !s.done) {
        // The remaining time is cut to whole milliseconds, so 0.4 ms left counts as none. Each
        // wait is capped at 100 ms: with 250 ms left, it polls for at most 100.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (avahi_simple_poll_iterate(s.poll, static_cast<int>(std::min<long>(left.count(), 100))) != 0) break;
    }
    if (browser) avahi_service_browser_free(browser);
    // Freeing the client also frees resolvers still pending, which point at s, and it must come
    // before the poll the client runs on is freed.
    avahi_client_free(client);
    avahi_simple_poll_free(s.poll);
    return s.found;
}

}  // namespace mirola::phonetool
