/*
 * Keeps a counted set of local ports under a lock and answers whether a sender is one of them. A
 * lease adds its port when built and removes it when released, destroyed or assigned over.
 */
#include "CameraCore/Link/BridgePorts.h"

#include "CameraCore/Link/PairingWire.h"

namespace mirola {

BridgePorts& BridgePorts::shared() {
    static BridgePorts registry;
    return registry;
}

void BridgePorts::add(Transport transport, uint16_t port) {
    std::lock_guard lock(mutex_);
    ++ports_[{transport, port}];
}

void BridgePorts::remove(Transport transport, uint16_t port) {
    std::lock_guard lock(mutex_);
    auto it = ports_.find({transport, port});
    if (it == ports_.end()) return;
    // Two adds of one port need two removes: the count goes 2, 1, 0, and the entry goes at 0.
    if (--it->second <= 0) ports_.erase(it);
}

bool BridgePorts::contains(Transport transport, uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.count({transport, port}) != 0;
}

bool BridgePorts::isBridge(const SenderAddress& sender) const {
    // Port 0 is never a connected socket's source port.
    return sender.port != 0 && PairingWire::isLoopback(sender.ip) && contains(sender.transport, sender.port);
}

BridgePortLease::BridgePortLease(BridgePorts& registry, Transport transport, uint16_t port)
    : registry_(&registry), transport_(transport), port_(port) {
    registry_->add(transport_, port_);
}

BridgePortLease::~BridgePortLease() { release(); }

// Clearing the source's registry pointer leaves one lease to remove the port.
BridgePortLease::BridgePortLease(BridgePortLease&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), transport_(other.transport_), port_(other.port_) {}

BridgePortLease& BridgePortLease::operator=(BridgePortLease&& other) noexcept {
    if (this != &other) {
        // The old registration must go before its port is overwritten, or it would stay in the
        // registry.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        transport_ = other.transport_;
        port_ = other.port_;
    }
    return *this;
}

void BridgePortLease::release() {
    if (registry_) registry_->remove(transport_, port_);
    registry_ = nullptr;
}

}  // namespace mirola
