#pragma once
// The provider side of the camera bus: the process that hosts camera devices
// builds a Provider, adds Devices with their Streams, and answers through its
// source objects. The bus calls every source method on the provider's client
// queue; the model itself may be used from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Queue.h"
#include "Platform/MediaIO/MediaIO.h"

namespace mirola::mediaio {

// Properties are named. Custom properties carry their hardware address in
// the name ("4cc_plst_glob_0000": selector, scope, element); the others are
// the standard names below.
using PropertyName = std::string;
namespace property {
inline constexpr std::string_view providerManufacturer = "ProviderManufacturer";
inline constexpr std::string_view deviceTransportType = "DeviceTransportType";
inline constexpr std::string_view deviceModel = "DeviceModel";
inline constexpr std::string_view streamActiveFormatIndex = "StreamActiveFormatIndex";
inline constexpr std::string_view streamFrameDuration = "StreamFrameDuration";
inline constexpr std::string_view streamSinkBufferQueueSize = "StreamSinkBufferQueueSize";
inline constexpr std::string_view streamSinkBuffersRequiredForStartup = "StreamSinkBuffersRequiredForStartup";
inline constexpr std::string_view streamSinkBufferUnderrunCount = "StreamSinkBufferUnderrunCount";
inline constexpr std::string_view streamSinkEndOfData = "StreamSinkEndOfData";
}  // namespace property

// "4cc_" + selector + "_" + scope + "_" + element in four decimal digits.
PropertyName customPropertyName(const PropertyAddress& address);
// None unless name is exactly that form with printable ASCII codes.
std::optional<PropertyAddress> customPropertyAddress(std::string_view name);

struct PropertyState {
    PropertyValue value;
    bool readOnly = false;
};
using PropertyStates = std::map<PropertyName, PropertyState>;
using PropertyNames = std::set<PropertyName>;

// A client streaming from or into a stream.
struct StreamClient {
    std::string clientID;                 // UUID text, new for every start
    ClientIdentity identity;              // from the kernel
    std::optional<std::string> signingID; // what the provider's owner trusts this program as
    friend bool operator==(const StreamClient&, const StreamClient&) = default;
};

struct StreamFormat {
    uint32_t pixelFormat = 0;
    int64_t width = 0;
    int64_t height = 0;
    double minFrameDuration = 0;  // seconds
    double maxFrameDuration = 0;
};

class ProviderSource {
public:
    virtual ~ProviderSource() = default;
    virtual PropertyNames availableProperties() = 0;
    virtual PropertyStates providerProperties(const PropertyNames& names) = 0;
    virtual Status setProviderProperties(const PropertyStates& states) = 0;
    // A hardware-side client connects; a non-zero status turns it away.
    virtual Status connect(const ClientIdentity& client) = 0;
    virtual void disconnect(const ClientIdentity& client) = 0;
};

class DeviceSource {
public:
    virtual ~DeviceSource() = default;
    virtual PropertyNames availableProperties() = 0;
    // Asked at the moment of each read; only the requested names need be filled.
    virtual PropertyStates deviceProperties(const PropertyNames& names) = 0;
    virtual Status setDeviceProperties(const PropertyStates& states) = 0;
};

class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual std::vector<StreamFormat> formats() = 0;
    virtual PropertyNames availableProperties() = 0;
    virtual PropertyStates streamProperties(const PropertyNames& names) = 0;
    virtual Status setStreamProperties(const PropertyStates& states) = 0;
    virtual bool authorizedToStartStream(const StreamClient& client) = 0;
    // The stream gets its first client / loses its last one.
    virtual Status startStream() = 0;
    virtual Status stopStream() = 0;
};

class Provider;
class Device;

namespace detail {
// One hardware-side connection as the model sees it. Called on any thread,
// never under a model lock; must not block.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void deliverSourceFrame(uint32_t streamKey, const SampleBuffer& sample, uint64_t sequence) = 0;
    // One sink buffer of this peer left the provider's queue (consumed or refused).
    virtual void sinkBufferTaken(uint32_t streamKey) = 0;
    // values runs beside addresses; monostate where no value goes with the change.
    virtual void propertiesChanged(uint32_t objectKey, const std::vector<PropertyAddress>& addresses,
                                   const std::vector<PropertyValue>& values) = 0;
    virtual void devicesChanged() = 0;
};
}  // namespace detail

class Stream : public std::enable_shared_from_this<Stream> {
    struct Pass {};

public:
    // Default sink queue size per client.
    static constexpr size_t defaultSinkQueueSize = 1;

    static std::shared_ptr<Stream> make(std::string localizedName, std::string streamID, Direction direction,
                                        std::weak_ptr<StreamSource> source);
    Stream(Pass, std::string localizedName, std::string streamID, Direction direction,
           std::weak_ptr<StreamSource> source);

    const std::string& localizedName() const { return name_; }
    const std::string& streamID() const { return id_; }
    Direction direction() const { return direction_; }
    std::shared_ptr<StreamSource> source() const { return source_.lock(); }
    // Set before the device is added.
    void setSinkQueueSize(size_t size);
    size_t sinkQueueSize() const;

    // Clients streaming now, in the order they started.
    std::vector<StreamClient> streamingClients() const;
    // handler runs (on whichever thread changed the list) after each change.
    uint64_t observeClients(std::function<void()> handler);
    void removeClientObserver(uint64_t token);

    // Sink: the next buffer the client enqueued. The completion gets it as
    // soon as there is one (at once when one waits), or none with a status
    // when the client is not streaming or leaves first. It runs on a bus
    // thread or the caller's, never under a lock.
    struct Consumed {
        std::optional<SampleBuffer> sample;
        uint64_t sequenceNumber = 0;
        Status error = status::ok;
    };
    using ConsumeCompletion = std::function<void(Consumed)>;
    void consumeSampleBuffer(const std::string& clientID, ConsumeCompletion completion);
    void notifyScheduledOutputChanged(uint64_t sequenceNumber, int64_t hostTimeNanos);
    std::optional<std::pair<uint64_t, int64_t>> lastScheduledOutput() const;

    // Source: hands the frame to every streaming client. A client that has
    // not taken earlier frames misses this one; nobody waits for it.
    void send(const SampleBuffer& sample, bool discontinuity, int64_t hostTimeNanos);

    // --- for the bus
    uint32_t key() const { return key_; }
    Status addClient(const StreamClient& client, std::shared_ptr<detail::Peer> peer);
    // True when the client was streaming.
    bool removeClient(const std::string& clientID);
    void removePeer(const detail::Peer* peer);
    // False when the client is not streaming or its queue is full; then the
    // buffer is not kept.
    bool pushSinkBuffer(const std::string& clientID, SampleBuffer sample, uint64_t sequence);
    bool hasClientOf(const detail::Peer* peer, const std::string& clientID) const;

private:
    friend class Device;
    friend class Provider;
    struct Entry {
        StreamClient client;
        std::weak_ptr<detail::Peer> peer;
        std::vector<std::pair<SampleBuffer, uint64_t>> queued;
    };
    struct Waiter {
        std::string clientID;
        ConsumeCompletion completion;
    };
    void notifyObservers();
    void afterRemoval(std::vector<Waiter> orphans);

    const std::string name_;
    const std::string id_;
    const Direction direction_;
    const std::weak_ptr<StreamSource> source_;
    uint32_t key_ = 0;  // set when its device joins a provider
    mutable std::mutex mutex_;
    size_t sinkQueueSize_ = defaultSinkQueueSize;
    std::vector<Entry> clients_;
    std::vector<Waiter> waiters_;
    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t nextObserver_ = 1;
    uint64_t nextSequence_ = 1;
    std::optional<std::pair<uint64_t, int64_t>> scheduled_;
};

class Device : public std::enable_shared_from_this<Device> {
    struct Pass {};

public:
    static std::shared_ptr<Device> make(std::string localizedName, std::string deviceID,
                                        std::weak_ptr<DeviceSource> source);
    Device(Pass, std::string localizedName, std::string deviceID, std::weak_ptr<DeviceSource> source);

    const std::string& localizedName() const { return name_; }
    const std::string& deviceID() const { return id_; }
    std::shared_ptr<DeviceSource> source() const { return source_.lock(); }

    // Streams keep the order they were added in (their index on the bus).
    Status addStream(std::shared_ptr<Stream> stream);
    std::vector<std::shared_ptr<Stream>> streams() const;

    // Tells every connected client that these properties changed, with their
    // new values; only custom properties have an address clients can listen to.
    void notifyPropertiesChanged(const PropertyStates& states);

    // --- for the bus
    uint32_t key() const { return key_; }
    bool runningSomewhere() const;

private:
    friend class Provider;
    // A client list of one of its streams changed: clients hear when that
    // turns the device's running-somewhere on or off, with the new value, so
    // none has to keep asking.
    void clientsChanged();

    const std::string name_;
    const std::string id_;
    const std::weak_ptr<DeviceSource> source_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::weak_ptr<Provider> provider_;
    uint32_t key_ = 0;
    // Keeps the running notices in the order of the changes they tell.
    std::mutex noticeMutex_;
    bool noticedRunning_ = false;  // under noticeMutex_
};

class Provider : public std::enable_shared_from_this<Provider> {
    struct Pass {};

public:
    // Every source method is called on clientQueue.
    static std::shared_ptr<Provider> make(std::weak_ptr<ProviderSource> source, std::shared_ptr<Queue> clientQueue);
    Provider(Pass, std::weak_ptr<ProviderSource> source, std::shared_ptr<Queue> clientQueue);

    const std::shared_ptr<Queue>& clientQueue() const { return queue_; }
    std::shared_ptr<ProviderSource> source() const { return source_.lock(); }

    // illegalOperation when the device is already in a provider or its id
    // is taken here.
    Status addDevice(std::shared_ptr<Device> device);
    Status removeDevice(const std::shared_ptr<Device>& device);
    std::vector<std::shared_ptr<Device>> devices() const;

    // --- for the bus
    std::shared_ptr<Device> deviceByKey(uint32_t key) const;
    std::shared_ptr<Stream> streamByKey(uint32_t key) const;
    std::shared_ptr<Device> deviceOfStream(uint32_t streamKey) const;
    uint32_t defaultDeviceKey() const;
    Status setDefaultDeviceKey(uint32_t key);
    void addPeer(const std::shared_ptr<detail::Peer>& peer);
    void removePeer(const detail::Peer* peer);
    void broadcastPropertiesChanged(uint32_t objectKey, const std::vector<PropertyAddress>& addresses,
                                    const std::vector<PropertyValue>& values = {});
    void broadcastDevicesChanged();

private:
    std::vector<std::shared_ptr<detail::Peer>> livePeers() const;

    const std::weak_ptr<ProviderSource> source_;
    const std::shared_ptr<Queue> queue_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::vector<std::weak_ptr<detail::Peer>> peers_;
    uint32_t nextKey_ = 1;
    uint32_t defaultKey_ = 0;
};

}  // namespace mirola::mediaio
