#pragma once
// The cable bridge's way into the app's own servers: each cable picture is
// re-posted to the frame receiver as an ordinary "/frame" request, each
// allowed API request goes to the command server, and each microphone packet
// is one datagram to the microphone hub, all over 127.0.0.1. Every socket it
// opens towards them has its local port registered in the bridge port
// registry for as long as it is open, which is how the servers tell this
// relay from any other process on the computer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CameraCore/Cable/USBLocalServices.h"
#include "CameraCore/Link/BridgePorts.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

// The API routes a phone may call over the cable.
namespace USBBridgeRoutes {
// Any byte outside printable ASCII refuses the path; the query is cut off
// before the lookup; method and path must match exactly.
bool allows(std::string_view method, std::string_view path);
}  // namespace USBBridgeRoutes

struct LocalReply {
    int status = 0;
    std::vector<uint8_t> body;
    bool operator==(const LocalReply&) const = default;
};

namespace LocalExchangeParse {
// The reply in what a server sent so far: none until the head is whole and
// the body as long as its Content-Length (or, without a usable length, until
// the stream ended).
std::optional<LocalReply> reply(std::span<const uint8_t> buffer, bool atEnd);
}  // namespace LocalExchangeParse

// The app's servers on 127.0.0.1.
struct LoopbackPorts {
    uint16_t frame = 8794;
    uint16_t audio = 8796;
    uint16_t command = 8793;
};

class LoopbackRelay final : public USBLocalServices, public std::enable_shared_from_this<LoopbackRelay> {
    struct Pass {};

public:
    static constexpr std::string_view queueLabel = "ex.mirola.mac.usb.loopback";
    static constexpr size_t maxDatagramBytes = 65507;
    static constexpr size_t readChunkBytes = 65536;
    // Exchanges in flight at once; a phone that outruns its servers gets 502s
    // instead of the app running out of descriptors.
    static constexpr size_t maxExchanges = 16;
    // A reply must fit in one cable message to go back to the phone.
    static constexpr size_t maxReplyBytes = 8 * 1024 * 1024 + 4096;

    using Ports = LoopbackPorts;

    static std::shared_ptr<LoopbackRelay> create(Ports ports = {}, double timeout = 3,
                                                 BridgePorts& registry = BridgePorts::shared());
    LoopbackRelay(Pass, Ports ports, double timeout, BridgePorts& registry);
    ~LoopbackRelay() override;
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    void sessionStarted() override;
    void sessionEnded() override;
    void postFrame(const USBFrame& frame, std::optional<std::string> device, FrameDone done) override;
    void sendMic(std::vector<uint8_t> bytes) override;
    void request(std::string method, std::string path, std::optional<std::string> device,
                 RequestDone done) override;
    void close() override;

    static std::string requestHead(std::string_view method, std::string_view path,
                                   std::optional<std::string_view> device);

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    // On the queue: exchanges in flight, and the microphone socket's local
    // port (0 while none is open).
    size_t exchangesInFlight() const { return exchanges_.size(); }
    uint16_t micPort() const { return micPort_; }

    class Exchange;

private:
    using Done = std::function<void(std::optional<LocalReply>)>;
    void exchange(uint16_t port, std::vector<uint8_t> bytes, Done done);
    void finished(uint64_t id);
    void openMic();
    void closeMic();

    const Ports ports_;
    const double timeout_;
    BridgePorts& registry_;
    const std::shared_ptr<SerialQueue> queue_;
    // Queue only.
    int micSocket_ = -1;
    uint16_t micPort_ = 0;
    BridgePortLease micLease_;
    uint64_t nextExchange_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Exchange>> exchanges_;
};

}  // namespace mirola
