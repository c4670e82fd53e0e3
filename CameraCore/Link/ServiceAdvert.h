#pragma once
// The command port's advert on the local network (DNS-SD over multicast DNS
// through the Avahi daemon), so phones find this computer by its service
// type and tell it apart by the TXT entry "id". A name taken by another
// service is replaced the way Avahi itself does ("Name #2"). Without a
// daemon, or a system bus that answers, the advert says so once and waits
// for one; the server serves all the same. Nothing here waits on the bus
// or the daemon: making the advert, publish and withdraw return at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CameraCore/Link/PairingWire.h"

namespace mirola {

// What the command server asks of an advert; tests give a recording fake.
class ServiceAdvertising {
public:
    virtual ~ServiceAdvertising() = default;
    // Advertises `port` with the single TXT entry id=macID, replacing an
    // earlier advert of this object.
    virtual void publish(uint16_t port, std::string macID) = 0;
    // The listener is gone: nothing is advertised until the next publish.
    virtual void withdraw() = 0;
};

class ServiceAdvert final : public ServiceAdvertising {
    struct Pass {};

public:
    struct Options {
        std::string type{PairingWire::serviceType};
        // None: the computer's host name, as the daemon knows it.
        std::optional<std::string> name;
        // Called on the advert's own thread each time a name is established.
        std::function<void(const std::string&)> onEstablished;
    };

    static std::shared_ptr<ServiceAdvert> create(Options options);
    ServiceAdvert(Pass, Options options);
    ~ServiceAdvert() override;
    ServiceAdvert(const ServiceAdvert&) = delete;
    ServiceAdvert& operator=(const ServiceAdvert&) = delete;

    void publish(uint16_t port, std::string macID) override;
    void withdraw() override;

    // The name the daemon confirmed; none while not advertised.
    std::optional<std::string> establishedName() const;

    struct Avahi;

private:
    void wake();
    std::unique_ptr<Avahi> avahi_;
};

}  // namespace mirola
