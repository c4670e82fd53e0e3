#pragma once
// The hardware-side view of cameras served on a camera bus socket. Connects
// on first use and again whenever the provider comes back; while nobody
// serves, the device list is empty. Ids are given here, per connection, so a
// provider that restarts shows new ids even for the same devices.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Pixels/AdoptedMappings.h"
#include "Platform/MediaIO/BusWire.h"
#include "Platform/MediaIO/CameraSystem.h"

namespace mirola::mediaio {

class BusClient final : public CameraSystem, public std::enable_shared_from_this<BusClient> {
    struct Pass {};

public:
    // Frames a source queue holds before new ones are dropped.
    static constexpr size_t sourceQueueCapacity = 8;
    // How long a call waits for the provider's answer.
    static constexpr double defaultReplyTimeout = 2.0;

    static std::shared_ptr<BusClient> connect(std::filesystem::path socketPath,
                                              double replyTimeout = defaultReplyTimeout);
    // Over an already connected socket (in-process pairs); never reconnects.
    static std::shared_ptr<BusClient> adopt(int fd, double replyTimeout = defaultReplyTimeout);

    BusClient(Pass, std::filesystem::path socketPath, double replyTimeout);
    ~BusClient() override;
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool hasProperty(ObjectID object, const PropertyAddress& address) override;
    Result<PropertyValue> getProperty(ObjectID object, const PropertyAddress& address) override;
    Status setProperty(ObjectID object, const PropertyAddress& address, const PropertyValue& value) override;
    Result<uint64_t> addPropertyListener(ObjectID object, const PropertyAddress& address,
                                         std::shared_ptr<Queue> queue, std::function<void()> handler) override;
    Result<uint64_t> addPropertyValueListener(ObjectID object, const PropertyAddress& address,
                                              std::shared_ptr<Queue> queue,
                                              std::function<void(const PropertyValue&)> handler) override;
    Status removePropertyListener(uint64_t token) override;
    Result<BufferQueueRef> copyBufferQueue(ObjectID stream) override;
    Status startStream(ObjectID device, ObjectID stream) override;
    Status stopStream(ObjectID device, ObjectID stream) override;
    void close() override;

    bool connected() const;

private:
    struct Object {
        enum class Kind { device, stream } kind = Kind::device;
        uint32_t key = 0;         // the provider's key
        ObjectID device = 0;      // a stream's device
        wire::DeviceInfo info;    // devices
        wire::StreamInfo stream;  // streams
    };
    struct Listener {
        ObjectID object = 0;
        PropertyAddress address;
        std::shared_ptr<Queue> queue;
        std::function<void(const PropertyValue&)> handler;
    };
    struct Pending {
        std::optional<wire::Message> reply;
        bool failed = false;
    };

    Status ensureConnected();
    void attach(int fd);
    void readable(uint64_t session);
    void disconnect(uint64_t session);
    void deliver(wire::Message message, int fd, uint64_t session);
    void receiveFrame(const wire::Frame& frame, int fd, uint64_t session);
    void refreshDevices(const wire::DeviceList& list);
    void fire(ObjectID object, uint32_t selector, const PropertyValue& value = {});
    void scheduleReconnect();
    // Sends a request and waits for its reply; none with a status otherwise.
    Result<wire::Message> call(wire::Message request);
    bool sendPacket(const std::vector<uint8_t>& bytes, int fd, bool wait);
    Result<std::vector<ObjectID>> listDevices();
    std::optional<Object> object(ObjectID id) const;
    bool sendSinkFrame(uint64_t session, uint32_t streamKey, const SampleBuffer& sample);
    void sendRelease(uint64_t session, uint64_t bufferID);

    const std::filesystem::path path_;
    const double timeout_;
    const std::shared_ptr<SerialQueue> io_;

    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::mutex sendMutex_;
    std::mutex connectMutex_;
    int fd_ = -1;
    uint64_t session_ = 0;  // bumped by every connect
    bool connected_ = false;
    bool closed_ = false;  // for good: no connection is made again
    std::shared_ptr<FdSource> readSource_;
    std::shared_ptr<TimerSource> reconnect_;
    std::map<ObjectID, Object> objects_;
    std::map<uint32_t, ObjectID> byKey_;
    std::map<uint32_t, BufferQueueRef> queues_;  // by stream key
    AdoptedMappings mappings_;                    // the provider's buffers, mapped once each
    std::map<uint64_t, Listener> listeners_;
    std::map<uint32_t, Pending> pending_;
    std::map<uint64_t, PixelBufferRef> lent_;  // sink frames the provider still reads
    std::set<uint32_t> started_;               // stream keys this client runs
    uint32_t nextRequest_ = 1;
    uint64_t nextToken_ = 1;
    uint64_t nextBufferID_ = 1;
    uint64_t sinkSequence_ = 1;
    ObjectID nextID_ = 32;
};

}  // namespace mirola::mediaio
