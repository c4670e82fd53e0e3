/*
 * Keeps the provider's tree of devices and streams, admits clients to streams, and moves frames
 * between them and the provider. Source frames go from send to the connected peers; sink frames
 * enter through pushSinkBuffer and leave through consumeSampleBuffer, whichever comes first
 * waiting for the other. A change of a stream's clients runs its observers, through which the
 * device tells the peers whether it is in use. Peers, completions and observers are called after
 * the mutex_ of the object concerned is released, because they may call back into it. Where locks
 * nest, the provider's is taken before the device's.
 */
#include "Platform/MediaIO/Provider.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace mirola::mediaio {

// The seconds are widened before the multiplication, so the product is computed in 64 bits
// whatever the width of time_t.
int64_t hostTimeNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

// True when all four bytes, from the highest to the lowest, are printable ASCII, 0x20 to 0x7E.
bool printableCode(uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t c = (code >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

void appendCode(std::string& out, uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((code >> shift) & 0xFF));
}

// Inverse of appendCode: the first character lands in the highest byte, so "lnam" becomes
// 0x6C6E616D. The cast to uint8_t keeps a character above 0x7F from setting the higher bits by
// sign extension.
uint32_t readCode(std::string_view text) {
    uint32_t code = 0;
    for (char c : text) code = (code << 8) | uint8_t(c);
    return code;
}

}  // namespace

// Builds the 18-character form that customPropertyAddress reads back: selector "lnam", scope
// "glob" and element 0 give "4cc_lnam_glob_0000". The element is reduced modulo 10000 to hold the
// width at four digits, so only elements up to 9999 survive the round trip.
PropertyName customPropertyName(const PropertyAddress& address) {
    std::string name = "4cc_";
    appendCode(name, address.selector);
    name += '_';
    appendCode(name, address.scope);
    char element[16];
    std::snprintf(element, sizeof element, "_%04u", unsigned(address.element % 10000));
    name += element;
    return name;
}

// Returns nothing for a name of any other form, which is how notifyPropertiesChanged tells
// properties the bus can carry from the rest. The fixed offsets rely on the length check: 4 + 4 +
// 1 + 4 + 1 + 4 = 18.
std::optional<PropertyAddress> customPropertyAddress(std::string_view name) {
    // "4cc_" SSSS "_" CCCC "_" DDDD
    if (name.size() != 18 || name.substr(0, 4) != "4cc_" || name[8] != '_' || name[13] != '_') return std::nullopt;
    PropertyAddress address;
    address.selector = readCode(name.substr(4, 4));
    address.scope = readCode(name.substr(9, 4));
    if (!printableCode(address.selector) || !printableCode(address.scope)) return std::nullopt;
    uint32_t element = 0;
    for (char c : name.substr(14, 4)) {
        if (c < '0' || c > '9') return std::nullopt;
        // "0012" runs through 0, 0, 1 and 12.
        element = element * 10 + uint32_t(c - '0');
    }
    address.element = element;
    return address;
}

// --- Stream

std::shared_ptr<Stream> Stream::make(std::string localizedName, std::string streamID, Direction direction,
                                     std::weak_ptr<StreamSource> source) {
    return std::make_shared<Stream>(Pass{}, std::move(localizedName), std::move(streamID), direction,
                                    std::move(source));
}

Stream::Stream(Pass, std::string localizedName, std::string streamID, Direction direction,
               std::weak_ptr<StreamSource> source)
    : name_(std::move(localizedName)), id_(std::move(streamID)), direction_(direction), source_(std::move(source)) {}

// At least one place is kept, so a size of 0 acts as 1. Buffers already queued stay when the size
// shrinks; pushSinkBuffer then refuses new ones until the queue is below the new limit.
void Stream::setSinkQueueSize(size_t size) {
    std::lock_guard lock(mutex_);
    sinkQueueSize_ = std::max<size_t>(size, 1);
}

size_t Stream::sinkQueueSize() const {
    std::lock_guard lock(mutex_);
    return sinkQueueSize_;
}

std::vector<StreamClient> Stream::streamingClients() const {
    std::lock_guard lock(mutex_);
    std::vector<StreamClient> out;
    out.reserve(clients_.size());
    for (const auto& e : clients_) out.push_back(e.client);
    return out;
}

// The token is needed to remove the handler again. The handler runs on whichever thread changes
// the clients, and is not told what changed.
uint64_t Stream::observeClients(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextObserver_++;
    observers_[token] = std::move(handler);
    return token;
}

void Stream::removeClientObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

// Calls copies of the handlers with the lock released, because a handler may ask this stream for
// its clients, as Device::clientsChanged does, and the mutex is not recursive. A handler removed
// in the meantime can therefore still run once.
void Stream::notifyObservers() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, h] : observers_) handlers.push_back(h);
    }
    for (auto& h : handlers) h();
}

// The client ID is the key for queues, waiters and removal, so a second client with the same ID is
// refused. One peer may hold several clients under different IDs. The entry keeps the peer weakly,
// so streaming doesn't keep a connection alive.
Status Stream::addClient(const StreamClient& client, std::shared_ptr<detail::Peer> peer) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : clients_) {
            if (e.client.clientID == client.clientID) return status::illegalOperation;
        }
        clients_.push_back(Entry{client, peer, {}});
    }
    notifyObservers();
    return status::ok;
}

// Must run without the stream's lock. Consumers still waiting for a removed client get notRunning
// and no sample, rather than waiting for a buffer that can't come.
void Stream::afterRemoval(std::vector<Waiter> orphans) {
    for (auto& w : orphans) {
        if (w.completion) w.completion(Consumed{std::nullopt, 0, status::notRunning});
    }
    notifyObservers();
}

// False when no such client exists, and then nobody is notified. Entry and waiters go under one
// lock, so no push or consume can see the one without the other.
bool Stream::removeClient(const std::string& clientID) {
    std::vector<Waiter> orphans;
    std::shared_ptr<detail::Peer> peer;
    size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Entry& e) { return e.client.clientID == clientID; });
        if (it == clients_.end()) return false;
        peer = it->peer.lock();
        dropped = it->queued.size();
        clients_.erase(it);
        // Gathers this client's waiters at the end for handing over, while those of other clients
        // keep their order.
        auto mid = std::stable_partition(waiters_.begin(), waiters_.end(),
                                         [&](const Waiter& w) { return w.clientID != clientID; });
        std::move(mid, waiters_.end(), std::back_inserter(orphans));
        waiters_.erase(mid, waiters_.end());
    }
    // Queued buffers are let go, so the client's count of queued buffers
    // falls back even though nobody consumed them.
    for (size_t i = 0; peer && i < dropped; ++i) peer->sinkBufferTaken(key_);
    afterRemoval(std::move(orphans));
    return true;
}

// Removes all clients of one connection, and on the way those whose connection has already
// expired. Unlike removeClient it reports no dropped buffers, since the peer that would count them
// is going away.
void Stream::removePeer(const detail::Peer* peer) {
    std::vector<Waiter> orphans;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> gone;
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto p = it->peer.lock();
            if (!p || p.get() == peer) {
                gone.insert(it->client.clientID);
                it = clients_.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        auto mid = std::stable_partition(waiters_.begin(), waiters_.end(),
                                         [&](const Waiter& w) { return !gone.contains(w.clientID); });
        std::move(mid, waiters_.end(), std::back_inserter(orphans));
        waiters_.erase(mid, waiters_.end());
    }
    if (changed) afterRemoval(std::move(orphans));
}

bool Stream::hasClientOf(const detail::Peer* peer, const std::string& clientID) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : clients_) {
        // An expired connection locks to null and so doesn't match a live peer.
        if (e.client.clientID == clientID) return e.peer.lock().get() == peer;
    }
    return false;
}

// Hands the buffer straight to the oldest waiter of this client, or else queues it. False means it
// was not taken: not a sink stream, unknown client or full queue. With a queue size of 1 and
// nobody consuming, the first push is queued and the second refused.
bool Stream::pushSinkBuffer(const std::string& clientID, SampleBuffer sample, uint64_t sequence) {
    ConsumeCompletion completion;
    std::shared_ptr<detail::Peer> peer;
    {
        std::lock_guard lock(mutex_);
        if (direction_ != Direction::sink) return false;
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Entry& e) { return e.client.clientID == clientID; });
        if (it == clients_.end()) return false;
        auto w = std::find_if(waiters_.begin(), waiters_.end(),
                              [&](const Waiter& x) { return x.clientID == clientID; });
        // A waiter is stored only when the queue is empty, and a push serves waiters first, so a
        // client doesn't have both at once and buffers keep their order.
        if (w != waiters_.end() && it->queued.empty()) {
            completion = std::move(w->completion);
            waiters_.erase(w);
            peer = it->peer.lock();
        } else {
            if (it->queued.size() >= sinkQueueSize_) return false;
            it->queued.emplace_back(std::move(sample), sequence);
            return true;
        }
    }
    // A buffer that skipped the queue counts as taken as well, so that the peer's count of
    // outstanding buffers falls.
    if (peer) peer->sinkBufferTaken(key_);
    completion(Consumed{std::move(sample), sequence, status::ok});
    return true;
}

// Asks for one buffer. If one is queued, or the request is refused, the completion runs before
// this returns, on the caller's thread; otherwise it is stored and runs later on the thread that
// pushes a buffer or removes the client.
void Stream::consumeSampleBuffer(const std::string& clientID, ConsumeCompletion completion) {
    std::optional<Consumed> now;
    std::shared_ptr<detail::Peer> peer;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [&](const Entry& e) { return e.client.clientID == clientID; });
        if (direction_ != Direction::sink || it == clients_.end()) {
            now = Consumed{std::nullopt, 0, status::notRunning};
        } else if (!it->queued.empty()) {
            auto [sample, seq] = std::move(it->queued.front());
            it->queued.erase(it->queued.begin());
            now = Consumed{std::move(sample), seq, status::ok};
            peer = it->peer.lock();
        } else {
            waiters_.push_back(Waiter{clientID, std::move(completion)});
            return;
        }
    }
    if (peer) peer->sinkBufferTaken(key_);
    if (completion) completion(std::move(*now));
}

// Only the latest pair is kept, for lastScheduledOutput; no client is told.
void Stream::notifyScheduledOutputChanged(uint64_t sequenceNumber, int64_t hostTimeNanos) {
    std::lock_guard lock(mutex_);
    scheduled_ = std::make_pair(sequenceNumber, hostTimeNanos);
}

std::optional<std::pair<uint64_t, int64_t>> Stream::lastScheduledOutput() const {
    std::lock_guard lock(mutex_);
    return scheduled_;
}

// Stamps the frame with the given host time and hands it to each connection with a client here. A
// sample without an image is skipped before it takes a sequence number.
void Stream::send(const SampleBuffer& sample, bool /*discontinuity*/, int64_t hostTimeNanos) {
    if (!sample.image) return;
    std::vector<std::shared_ptr<detail::Peer>> peers;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        if (direction_ != Direction::source) return;
        // Advances even when no client is connected, so a client's first frame need not carry the
        // first number.
        sequence = nextSequence_++;
        for (const auto& e : clients_) {
            if (auto p = e.peer.lock()) {
                // One delivery per connection even when it started the stream twice.
                if (std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(std::move(p));
            }
        }
    }
    // Copies the descriptor to set its time and leaves the caller's sample as it was; the pixels
    // stay shared.
    SampleBuffer out = sample;
    out.timing.presentationNanos = hostTimeNanos;
    for (const auto& p : peers) p->deliverSourceFrame(key_, out, sequence);
}

// --- Device

std::shared_ptr<Device> Device::make(std::string localizedName, std::string deviceID,
                                     std::weak_ptr<DeviceSource> source) {
    return std::make_shared<Device>(Pass{}, std::move(localizedName), std::move(deviceID), std::move(source));
}

Device::Device(Pass, std::string localizedName, std::string deviceID, std::weak_ptr<DeviceSource> source)
    : name_(std::move(localizedName)), id_(std::move(deviceID)), source_(std::move(source)) {}

Status Device::addStream(std::shared_ptr<Stream> stream) {
    if (!stream) return status::illegalOperation;
    {
        std::lock_guard lock(mutex_);
        for (const auto& s : streams_) {
            if (s == stream || s->streamID() == stream->streamID()) return status::illegalOperation;
        }
        // A stream joins one device only, and before that device is published.
        if (stream->key_ != 0 || key_ != 0) return status::illegalOperation;
        streams_.push_back(std::move(stream));
    }
    return status::ok;
}

std::vector<std::shared_ptr<Stream>> Device::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// Clients of sink streams count as well as those of source streams. The list is copied first, so
// the device's lock is not held while a stream's lock is taken.
bool Device::runningSomewhere() const {
    for (const auto& s : streams()) {
        if (!s->streamingClients().empty()) return true;
    }
    return false;
}

// Announces only changes between idle and in use: the first client sends 1, a second sends
// nothing, and the last one to leave sends 0.
void Device::clientsChanged() {
    // Held through the broadcast, so that two threads can't announce their states in the wrong
    // order. A peer must therefore not add or remove clients of this device from within
    // propertiesChanged on the same thread, as that would come back here and deadlock.
    std::lock_guard order(noticeMutex_);
    const bool running = runningSomewhere();
    if (running == noticedRunning_) return;
    noticedRunning_ = running;
    std::shared_ptr<Provider> provider;
    uint32_t key = 0;
    {
        std::lock_guard lock(mutex_);
        provider = provider_.lock();
        key = key_;
    }
    if (provider && key != 0)
        provider->broadcastPropertiesChanged(key, {PropertyAddress{selector::runningSomewhere}}, {int64_t(running)});
}

// Addresses and values are parallel lists: both grow together, and a property whose name doesn't
// parse is left out of both. Nothing is sent before the device has been added to a provider.
void Device::notifyPropertiesChanged(const PropertyStates& states) {
    std::vector<PropertyAddress> addresses;
    std::vector<PropertyValue> values;
    for (const auto& [name, state] : states) {
        if (auto a = customPropertyAddress(name)) {
            addresses.push_back(*a);
            values.push_back(state.value);
        }
    }
    std::shared_ptr<Provider> provider;
    uint32_t key = 0;
    {
        std::lock_guard lock(mutex_);
        provider = provider_.lock();
        key = key_;
    }
    if (provider && key != 0 && !addresses.empty()) provider->broadcastPropertiesChanged(key, addresses, values);
}

// --- Provider

std::shared_ptr<Provider> Provider::make(std::weak_ptr<ProviderSource> source, std::shared_ptr<Queue> clientQueue) {
    return std::make_shared<Provider>(Pass{}, std::move(source), std::move(clientQueue));
}

Provider::Provider(Pass, std::weak_ptr<ProviderSource> source, std::shared_ptr<Queue> clientQueue)
    : source_(std::move(source)), queue_(std::move(clientQueue)) {}

// Publishes a device under a unique device ID. The key doubles as the mark of publication:
// removeDevice leaves it set, so a removed device object is refused here too.
Status Provider::addDevice(std::shared_ptr<Device> device) {
    if (!device) return status::illegalOperation;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) {
            if (d->deviceID() == device->deviceID()) return status::illegalOperation;
        }
        std::lock_guard deviceLock(device->mutex_);
        if (device->key_ != 0) return status::illegalOperation;
        device->key_ = nextKey_++;
        device->provider_ = weak_from_this();
        // Devices and streams draw from one counter, so a key names a single object: if the
        // counter stands at 5, a device with two streams gets 5 and its streams 6 and 7.
        for (auto& s : device->streams_) s->key_ = nextKey_++;
        devices_.push_back(device);
    }
    // The device owns its streams and they own the handler, so a strong pointer in it would be a
    // cycle that keeps all of them alive.
    std::weak_ptr<Device> weak = device;
    for (const auto& s : device->streams())
        s->observeClients([weak] {
            if (auto d = weak.lock()) d->clientsChanged();
        });
    broadcastDevicesChanged();
    return status::ok;
}

// Takes the device off the list first, so lookups by key no longer find it while its clients are
// being removed. Those removals still reach its observers, so peers hear that it stopped running
// before they hear that the device list changed.
Status Provider::removeDevice(const std::shared_ptr<Device>& device) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(devices_.begin(), devices_.end(), device);
        if (it == devices_.end()) return status::badObject;
        devices_.erase(it);
        if (defaultKey_ == device->key()) defaultKey_ = 0;
        streams = device->streams();
    }
    // Clients of a removed device stop streaming.
    for (auto& s : streams) {
        // Iterates over a copy of the client list, which removeClient can't disturb.
        for (const auto& c : s->streamingClients()) s->removeClient(c.clientID);
    }
    broadcastDevicesChanged();
    return status::ok;
}

std::vector<std::shared_ptr<Device>> Provider::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::shared_ptr<Device> Provider::deviceByKey(uint32_t key) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_) {
        if (d->key() == key) return d;
    }
    return nullptr;
}

// Works on copies of the lists, so no lock of the provider or a device is held while the streams
// are compared. The shared pointer keeps the stream alive for the caller even if its device is
// removed meanwhile.
std::shared_ptr<Stream> Provider::streamByKey(uint32_t key) const {
    for (const auto& d : devices()) {
        for (const auto& s : d->streams()) {
            if (s->key() == key) return s;
        }
    }
    return nullptr;
}

std::shared_ptr<Device> Provider::deviceOfStream(uint32_t streamKey) const {
    for (const auto& d : devices()) {
        for (const auto& s : d->streams()) {
            if (s->key() == streamKey) return d;
        }
    }
    return nullptr;
}

uint32_t Provider::defaultDeviceKey() const {
    std::lock_guard lock(mutex_);
    return defaultKey_;
}

Status Provider::setDefaultDeviceKey(uint32_t key) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->key() == key; });
        if (it == devices_.end()) return status::badObject;
        // Setting the same default again succeeds without a notice.
        if (defaultKey_ == key) return status::ok;
        defaultKey_ = key;
    }
    // Object key 0 stands for the system object, which owns this selector.
    broadcastPropertiesChanged(0, {PropertyAddress{selector::defaultDevice}});
    return status::ok;
}

// The peer is held weakly and not checked for duplicates; one added twice would get each notice
// twice.
void Provider::addPeer(const std::shared_ptr<detail::Peer>& peer) {
    std::lock_guard lock(mutex_);
    peers_.push_back(peer);
}

// Leaves the notice list first, so the departing peer is not told of the changes its own removal
// causes, while the remaining peers are. Expired entries are cleared along the way.
void Provider::removePeer(const detail::Peer* peer) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(peers_, [&](const std::weak_ptr<detail::Peer>& w) {
            auto p = w.lock();
            return !p || p.get() == peer;
        });
    }
    for (const auto& d : devices()) {
        for (const auto& s : d->streams()) s->removePeer(peer);
    }
}

// Strong references keep the peers alive while a broadcast calls them without the lock. A peer
// removed in that moment may still get that one notice.
std::vector<std::shared_ptr<detail::Peer>> Provider::livePeers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<detail::Peer>> out;
    for (const auto& w : peers_) {
        if (auto p = w.lock()) out.push_back(std::move(p));
    }
    return out;
}

void Provider::broadcastPropertiesChanged(uint32_t objectKey, const std::vector<PropertyAddress>& addresses,
                                          const std::vector<PropertyValue>& values) {
    for (const auto& p : livePeers()) p->propertiesChanged(objectKey, addresses, values);
}

void Provider::broadcastDevicesChanged() {
    for (const auto& p : livePeers()) p->devicesChanged();
}

}  // namespace mirola::mediaio
