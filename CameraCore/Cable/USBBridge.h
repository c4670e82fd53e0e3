#pragma once
// The Mac end of the cable. The bridge learns from usbmuxd which phones are
// attached by USB, tunnels to the phone's cable port, introduces the Mac with
// a hello, signs the phone's challenge with the Mac's cable key, waits until
// the phone greets it (perhaps after asking its owner), and then relays the
// phone's pictures, allowed requests and sound into the app's own servers.
// One phone at a time; others wait their turn. Its state is a small Status
// that the rest of the app polls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Cable/LoopbackRelay.h"
#include "CameraCore/Cable/USBChannel.h"
#include "CameraCore/Cable/USBLocalServices.h"
#include "CameraCore/Cable/USBMux.h"
#include "CameraCore/Link/USBMacKey.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

// Which attached phone to dial next: one at a time, in attach order, each
// after its own earliest retry time.
struct USBAttachPlan {
    double retryDelay = 2;
    std::vector<int64_t> attached;  // in attach order, no duplicates
    std::optional<int64_t> active;
    std::map<int64_t, double> notBefore;

    void attach(int64_t id);
    // True when the id was the active one.
    bool detach(int64_t id);
    std::optional<int64_t> next(double now);
    // The active phone's attempt ended: it may be dialled again after the
    // wait (retryDelay when none), as long as it stays attached.
    void failed(int64_t id, double now, std::optional<double> wait = std::nullopt);
    bool isActive(int64_t id) const { return active == id; }
    std::optional<double> retryAt() const;
};

struct USBBridgeTiming {
    USBTiming channel = USBTiming::standard();
    double retryDelay = 2;
    double declinedRetry = 20;
};

// Where the app's bridge finds usbmuxd and the app's servers.
struct USBBridgePlaces {
    std::string socketPath{USBMuxCodec::defaultSocketPath};
    LoopbackPorts ports;
    // MIROLA_USBMUXD_SOCKET, MIROLA_FRAME_PORT, MIROLA_COMMAND_PORT,
    // MIROLA_MIC_PORT; values that do not read are ignored.
    static USBBridgePlaces fromEnvironment();
};

class USBBridge : public std::enable_shared_from_this<USBBridge> {
    struct Pass {};

public:
    struct Status {
        bool connected = false;
        std::string phoneName;
        bool askingOwner = false;
        std::optional<std::string> phoneID;

        static Status idle() { return {}; }
        static Status asking() { return {false, "", true, std::nullopt}; }
        static Status greeted(std::string name, std::string id) { return {true, std::move(name), false, std::move(id)}; }
        bool operator==(const Status&) const = default;
    };

    using Timing = USBBridgeTiming;

    // The Mac's name and pairing id, asked anew for every session.
    using Who = std::function<std::pair<std::string, std::string>()>;

    static constexpr std::string_view queueLabel = "ex.mirola.mac.usb";

    using Places = USBBridgePlaces;

    // The app's one bridge, over the pairing desk's cable key and id.
    static std::shared_ptr<USBBridge> shared();

    // The real parts: a usbmuxd client and a loopback relay.
    static std::shared_ptr<USBBridge> create(USBMacKey key, Who who, Places places = {});
    static std::shared_ptr<USBBridge> create(std::shared_ptr<USBMuxing> mux, std::shared_ptr<USBLocalServices> services,
                                             std::shared_ptr<Queue> queue, uint16_t phonePort, USBMacKey key, Who who,
                                             Timing timing = {}, ClockFn clock = {});
    USBBridge(Pass, std::shared_ptr<USBMuxing> mux, std::shared_ptr<USBLocalServices> services,
              std::shared_ptr<Queue> queue, uint16_t phonePort, USBMacKey key, Who who, Timing timing, ClockFn clock);
    ~USBBridge();
    USBBridge(const USBBridge&) = delete;
    USBBridge& operator=(const USBBridge&) = delete;

    // Hops onto the queue; a second start does nothing.
    void start();
    // Stops for good and waits, not on the bridge's queue (the app's quit):
    // the session ends, usbmuxd is let go, and the queues create() made are
    // joined, what was handed to them running first.
    void stop();
    // Any thread.
    Status status() const;
    const std::shared_ptr<Queue>& queue() const { return queue_; }

    // The one id under which a cabled phone reaches every server: its hello
    // id when that can travel in a header and in a sound wrapper, else a
    // stable stand-in made from it.
    static std::string relayID(std::string_view helloID);

private:
    struct Session;

    void attached(const USBMuxDevice& device);
    void detached(int64_t id);
    void pump();
    void dial(int64_t id);
    void begin(int64_t id, std::shared_ptr<USBByteStream> stream);
    void received(const USBMessage& message, const std::shared_ptr<Session>& session);
    void handshake(const USBMessage& message, const std::shared_ptr<Session>& session);
    void setStatus(Status status);
    void endSession(std::shared_ptr<Session> session, std::optional<double> wait = std::nullopt);
    void answer(const std::weak_ptr<Session>& session, USBMessage message);

    const std::shared_ptr<USBMuxing> mux_;
    const std::shared_ptr<USBLocalServices> services_;
    const std::shared_ptr<Queue> queue_;
    const uint16_t phonePort_;
    const USBMacKey key_;
    const Who who_;
    const Timing timing_;
    const ClockFn clock_;

    mutable std::mutex lock_;
    Status current_;  // guarded by lock_

    // The queues the real parts run on, made by create(); ended by stop().
    std::vector<std::shared_ptr<SerialQueue>> ownQueues_;

    // Queue only.
    bool running_ = false;
    USBAttachPlan plan_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<TimerSource> retry_;
};

}  // namespace mirola
