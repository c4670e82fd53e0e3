/*
 * Builds cameras in memory whose sink frames come back out of the source stream, and can also
 * serve them from a child process. TestCameraProvider::make wires everything: each device gets a
 * DeviceParts that answers the bus's questions and holds its two streams, with weak links back to
 * the provider. A change of sink clients posts relayFrom to the work queue, which starts
 * consumeLoop for the first client; each frame then triggers the request for the next. Tests can
 * instead pull frames with consumeNext, publish a state with setState, or make sink starts fail
 * with refuseNextStart.
 */
#pragma once
// A small provider for tests, benchmarks and manual runs: devices with a
// source stream and a sink stream, the published state property, admission
// of sink clients by signing id, and a relay that sends each consumed sink
// frame to the source stream at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Platform/MediaIO/Provider.h"
#include "Shared/CameraContract.h"

namespace mirola::testkit {

struct TestDeviceConfig {
    std::string name;
    std::string uid;
    bool withSinkStream = true;   // false: the device has only its source stream
    std::string state = "v=1;b=0;w=0;s=0;h=0";
};

class TestCameraProvider : public mediaio::ProviderSource, public std::enable_shared_from_this<TestCameraProvider> {
    // Private, so outside code cannot name it: make_shared needs a public constructor, yet callers
    // have to go through make, which also does the wiring the constructor leaves out.
    struct Pass {};

public:
    static constexpr uint32_t stateSelector = mediaio::code4("plst");

    // The two contract cameras.
    static std::vector<TestDeviceConfig> contractDevices();

    static std::shared_ptr<TestCameraProvider> make(std::vector<TestDeviceConfig> devices,
                                                    std::shared_ptr<Queue> work, std::string requiredSigningID,
                                                    bool relay = true);
    TestCameraProvider(Pass, std::shared_ptr<Queue> work, std::string requiredSigningID, bool relay);

    const std::shared_ptr<mediaio::Provider>& provider() const { return provider_; }
    std::shared_ptr<mediaio::Device> device(size_t index) const;
    std::shared_ptr<mediaio::Stream> sourceStream(size_t index) const;
    // Null for a device configured without a sink stream. Like the other two lookups, it throws
    // std::out_of_range for an index past the last device.
    std::shared_ptr<mediaio::Stream> sinkStream(size_t index) const;

    void setState(size_t index, std::string state);
    // The next `times` starts of a sink stream answer this status instead of starting.
    void refuseNextStart(mediaio::Status status, int times = 1);
    // Takes the next frame a sink client enqueued, waiting at most `seconds`.
    std::optional<mediaio::SampleBuffer> consumeNext(size_t index, double seconds);

    // Counts frames handed to a source stream's send, whether or not a client was watching that
    // stream.
    uint64_t relayed() const { return relayed_.load(); }

    // ProviderSource
    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates providerProperties(const mediaio::PropertyNames& names) override;
    // Writes and connections are accepted without effect; the signing id is checked only when a
    // sink stream is started.
    mediaio::Status setProviderProperties(const mediaio::PropertyStates&) override { return mediaio::status::ok; }
    mediaio::Status connect(const mediaio::ClientIdentity&) override { return mediaio::status::ok; }
    void disconnect(const mediaio::ClientIdentity&) override {}

    struct DeviceParts;

private:
    void relayFrom(size_t index);
    void consumeLoop(size_t index, const std::string& client);

    const std::shared_ptr<Queue> work_;
    const std::string requiredSigningID_;
    const bool relay_;
    std::shared_ptr<mediaio::Provider> provider_;
    std::vector<std::shared_ptr<DeviceParts>> parts_;
    std::atomic<uint64_t> relayed_{0};
    // Guards refuseNext_ and refusals_, which one refusal order shares across the sinks of all
    // devices. State and relay bookkeeping have their own mutex in each DeviceParts.
    std::mutex mutex_;
    std::optional<mediaio::Status> refuseNext_;
    int refusals_ = 0;
    friend struct DeviceParts;
};

// The helpers below speak the bus's words unqualified.
using namespace mediaio;


struct TestCameraProvider::DeviceParts : DeviceSource {
    struct Streams : StreamSource {
        // Weak because the provider owns the parts and the parts own these objects; a strong
        // pointer would close a cycle and keep the provider alive for good.
        std::weak_ptr<TestCameraProvider> owner;
        Direction direction = Direction::source;
        std::vector<StreamFormat> formats() override { return {}; }
        PropertyNames availableProperties() override { return {}; }
        PropertyStates streamProperties(const PropertyNames&) override { return {}; }
        Status setStreamProperties(const PropertyStates&) override { return status::ok; }
        // Source streams are open to every client. For a sink, while the provider lives, the
        // client must carry a signing id equal to the required one; a client with no id is
        // refused.
        bool authorizedToStartStream(const StreamClient& client) override {
            auto o = owner.lock();
            if (direction == Direction::source || !o) return true;
            return client.signingID && *client.signingID == o->requiredSigningID_;
        }
        Status startStream() override {
            auto o = owner.lock();
            if (!o || direction == Direction::source) return status::ok;
            std::lock_guard lock(o->mutex_);
            if (!o->refuseNext_) return status::ok;
            const Status st = *o->refuseNext_;
            // The status was copied out first because the last refusal clears it. With times = 2,
            // the first start takes the count to 1 and is refused, the second takes it to 0, is
            // refused and clears the order, and the third succeeds.
            if (--o->refusals_ <= 0) o->refuseNext_.reset();
            return st;
        }
        Status stopStream() override { return status::ok; }
    };

    // Guards state and relayingFrom, which callers and the work queue may touch from different
    // threads.
    std::mutex mutex;
    std::string state;
    std::shared_ptr<Device> device;
    std::shared_ptr<Streams> sourceSource = std::make_shared<Streams>();
    std::shared_ptr<Streams> sinkSource = std::make_shared<Streams>();
    std::shared_ptr<Stream> source;
    std::shared_ptr<Stream> sink;
    // The sink client whose frames are being relayed, or empty when there is none. A consumeLoop
    // goes on only while this still names its client, so changing it is how a loop is told to end.
    std::optional<std::string> relayingFrom;

    PropertyNames availableProperties() override {
        return {std::string(property::deviceModel), customPropertyName(PropertyAddress{stateSelector})};
    }
    // Answers only the names asked for that it knows; others are simply absent from the result.
    // The model is the device's own name, so make has to set device before anyone asks.
    PropertyStates deviceProperties(const PropertyNames& names) override {
        PropertyStates out;
        const auto stateName = customPropertyName(PropertyAddress{stateSelector});
        std::lock_guard lock(mutex);
        if (names.contains(stateName)) out[stateName] = PropertyState{state, true};
        if (names.contains(std::string(property::deviceModel))) {
            out[std::string(property::deviceModel)] = PropertyState{device->localizedName(), true};
        }
        return out;
    }
    Status setDeviceProperties(const PropertyStates&) override { return status::ok; }
};

inline std::vector<TestDeviceConfig> TestCameraProvider::contractDevices() {
    std::vector<TestDeviceConfig> out;
    // Sink stream and state keep the defaults of TestDeviceConfig.
    for (const auto& spec : CameraContract::devices()) out.push_back(TestDeviceConfig{spec.name, spec.deviceUID});
    return out;
}

inline std::shared_ptr<TestCameraProvider> TestCameraProvider::make(std::vector<TestDeviceConfig> devices,
                                                             std::shared_ptr<Queue> work,
                                                             std::string requiredSigningID, bool relay) {
    // The shared_ptr has to exist before the provider and streams are made, since they are given
    // it or a weak pointer to it; the constructor could not do this wiring.
    auto self = std::make_shared<TestCameraProvider>(Pass{}, work, std::move(requiredSigningID), relay);
    self->provider_ = Provider::make(self, work);
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& config = devices[i];
        auto parts = std::make_shared<DeviceParts>();
        parts->state = config.state;
        parts->sourceSource->owner = self;
        parts->sinkSource->owner = self;
        parts->sinkSource->direction = Direction::sink;
        parts->device = Device::make(config.name, config.uid, parts);
        // Stream names and ids derive from the device: name "Desk" and uid "cam" give "Desk.Video"
        // with "cam-source", and "Desk.Sink" with "cam-sink".
        parts->source = Stream::make(config.name + ".Video", config.uid + "-source", Direction::source,
                                     parts->sourceSource);
        parts->device->addStream(parts->source);
        if (config.withSinkStream) {
            parts->sink = Stream::make(config.name + ".Sink", config.uid + "-sink", Direction::sink,
                                       parts->sinkSource);
            parts->device->addStream(parts->sink);
            if (relay) {
                // The sink belongs to the provider through its parts, so an observer holding a
                // strong pointer would keep both alive.
                std::weak_ptr<TestCameraProvider> weak = self;
                parts->sink->observeClients([weak, i, work] {
                    // relayFrom runs later on the work queue and reads the client list then, so
                    // several quick changes settle on the list as it stands.
                    work->async([weak, i] {
                        if (auto s = weak.lock()) s->relayFrom(i);
                    });
                });
            }
        }
        // Stored before the device is added to the provider, so index i already resolves once
        // clients can reach the device.
        self->parts_.push_back(parts);
        self->provider_->addDevice(parts->device);
    }
    return self;
}

inline TestCameraProvider::TestCameraProvider(Pass, std::shared_ptr<Queue> work, std::string requiredSigningID, bool relay)
    : work_(std::move(work)), requiredSigningID_(std::move(requiredSigningID)), relay_(relay) {}

inline std::shared_ptr<Device> TestCameraProvider::device(size_t index) const { return parts_.at(index)->device; }
inline std::shared_ptr<Stream> TestCameraProvider::sourceStream(size_t index) const { return parts_.at(index)->source; }
inline std::shared_ptr<Stream> TestCameraProvider::sinkStream(size_t index) const { return parts_.at(index)->sink; }

inline void TestCameraProvider::setState(size_t index, std::string state) {
    auto& p = *parts_.at(index);
    {
        // The lock covers only the assignment. deviceProperties takes the same non-recursive
        // mutex, so notifying while holding it could deadlock a listener that reads the state
        // back. The value is copied here because the notification moves it.
        std::lock_guard lock(p.mutex);
        p.state = state;
    }
    p.device->notifyPropertiesChanged(
        {{customPropertyName(PropertyAddress{stateSelector}), PropertyState{std::move(state), true}}});
}

inline void TestCameraProvider::refuseNextStart(Status status, int times) {
    // A new order replaces one still running rather than adding to it. The count is tested after a
    // refusal, so zero or less still refuses one start.
    std::lock_guard lock(mutex_);
    refuseNext_ = status;
    refusals_ = times;
}

// One deadline covers both waits: time spent waiting for a client to start streaming is taken from
// the time left for its frame. Only the first client is asked. A provider made with relay requests
// frames from the same sink too.
inline std::optional<SampleBuffer> TestCameraProvider::consumeNext(size_t index, double seconds) {
    auto sink = parts_.at(index)->sink;
    if (!sink) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<StreamClient> clients;
    while ((clients = sink->streamingClients()).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Stream::Consumed> got;
    };
    // Shared with the callback, which may run after this function has timed out and returned; a
    // slot on the stack would be gone by then.
    auto slot = std::make_shared<Slot>();
    sink->consumeSampleBuffer(clients.front().clientID, [slot](Stream::Consumed c) {
        std::lock_guard lock(slot->m);
        slot->got = std::move(c);
        slot->cv.notify_all();
    });
    std::unique_lock lock(slot->m);
    // The predicate covers a frame that arrived before the wait began, as well as spurious
    // wake-ups.
    slot->cv.wait_until(lock, deadline, [&] { return slot->got.has_value(); });
    if (!slot->got) return std::nullopt;  // a late frame is consumed and let go
    return slot->got->sample;
}

// Keeps one loop per sink, for the client at the front. If A streams and B joins behind it, the
// front is still A and nothing changes. When A leaves, B is recorded and gets a loop, while A's
// ends at its next check. With no clients the record is emptied, so a client returning under the
// same id starts afresh.
inline void TestCameraProvider::relayFrom(size_t index) {
    auto parts = parts_.at(index);
    const auto clients = parts->sink->streamingClients();
    std::optional<std::string> first;
    if (!clients.empty()) first = clients.front().clientID;
    {
        std::lock_guard lock(parts->mutex);
        if (parts->relayingFrom == first) return;
        parts->relayingFrom = first;
    }
    if (first) consumeLoop(index, *first);
}

// Requests a single frame; the loop exists only because each relayed frame asks for the next. It
// ends when an answer carries no sample, the provider is gone or the relayed client has changed.
inline void TestCameraProvider::consumeLoop(size_t index, const std::string& client) {
    auto parts = parts_.at(index);
    std::weak_ptr<TestCameraProvider> weak = weak_from_this();
    parts->sink->consumeSampleBuffer(client, [weak, index, client](Stream::Consumed c) {
        auto self = weak.lock();
        if (!self || !c.sample) return;
        // Captures the weak pointer again, not self, so a queued frame does not prolong the
        // provider's life.
        self->work_->async([weak, index, client, sample = std::move(*c.sample)] {
            auto self = weak.lock();
            if (!self) return;
            auto parts = self->parts_.at(index);
            parts->source->send(sample, false, hostTimeNanos());
            self->relayed_.fetch_add(1);
            {
                // Checked after sending, so a frame already taken is still relayed when the client
                // has just changed. The lock is released before the next request.
                std::lock_guard lock(parts->mutex);
                if (parts->relayingFrom != client) return;
            }
            self->consumeLoop(index, client);
        });
    });
}

inline PropertyNames TestCameraProvider::availableProperties() { return {std::string(property::providerManufacturer)}; }

inline PropertyStates TestCameraProvider::providerProperties(const PropertyNames& names) {
    PropertyStates out;
    if (names.contains(std::string(property::providerManufacturer))) {
        out[std::string(property::providerManufacturer)] = PropertyState{std::string("Mirola"), true};
    }
    return out;
}

// Serves the contract cameras at socketPath until the process ends; the
// program at trustedExecutable gets the app's signing id. For child processes.
[[noreturn]] inline void serveContractCameras(const std::string& socketPath, const std::string& trustedExecutable) {
    auto work = SerialQueue::create("mirola.test-provider");
    auto provider = TestCameraProvider::make(TestCameraProvider::contractDevices(), work,
                                             std::string(CameraContract::hostSigningID));
    BusServerOptions options;
    // Gives the app's id only to a client whose executable path equals the given one; an empty
    // path matches nobody. Clients without an id can still watch the source streams but cannot
    // start a sink.
    options.signer = [trustedExecutable](const ClientIdentity& id) -> std::optional<std::string> {
        if (!trustedExecutable.empty() && id.executable == trustedExecutable)
            return std::string(CameraContract::hostSigningID);
        return std::nullopt;
    };
    auto started = BusServer::listen(provider->provider(), socketPath, options);
    // Ends the child at once with a code its parent can check, without running exit handlers or
    // static destructors.
    if (!started.server) ::_exit(3);
    // pause returns after a handled signal, hence the loop. Never leaving this function also keeps
    // the provider and server alive.
    for (;;) ::pause();
}

}  // namespace mirola::testkit
