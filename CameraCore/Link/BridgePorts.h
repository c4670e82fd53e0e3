#pragma once
// Which loopback senders are the app's own cable bridge. The bridge registers
// the local port of every socket it opens towards our servers and removes it
// when the socket closes; a loopback request or datagram is trusted as the
// bridge's only when its source port is registered here. Any other process
// on this computer can reach loopback too, so the address alone proves
// nothing.
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace mirola {

enum class Transport { tcp, udp };

// Where a request or datagram came from, as the socket reports it.
struct SenderAddress {
    std::string_view ip;
    uint16_t port = 0;
    Transport transport = Transport::tcp;
};

class BridgePorts {
public:
    // The process-wide registry the cable bridge and the servers share.
    static BridgePorts& shared();

    BridgePorts() = default;
    BridgePorts(const BridgePorts&) = delete;
    BridgePorts& operator=(const BridgePorts&) = delete;

    // Registrations are counted, so two owners of one port each remove
    // their own.
    void add(Transport transport, uint16_t port);
    void remove(Transport transport, uint16_t port);
    bool contains(Transport transport, uint16_t port) const;

    // Loopback address and a registered source port of the same transport.
    bool isBridge(const SenderAddress& sender) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<Transport, uint16_t>, int> ports_;
};

// Holds one registration for as long as it lives.
class BridgePortLease {
public:
    BridgePortLease() = default;
    BridgePortLease(BridgePorts& registry, Transport transport, uint16_t port);
    ~BridgePortLease();
    BridgePortLease(BridgePortLease&& other) noexcept;
    BridgePortLease& operator=(BridgePortLease&& other) noexcept;
    BridgePortLease(const BridgePortLease&) = delete;
    BridgePortLease& operator=(const BridgePortLease&) = delete;

    void release();

private:
    BridgePorts* registry_ = nullptr;
    Transport transport_ = Transport::tcp;
    uint16_t port_ = 0;
};

}  // namespace mirola
