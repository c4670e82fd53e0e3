/*
 * Serves a provider's cameras over a local packet socket, one Connection for each accepted client.
 * Socket work runs on a single io queue shared by the connections, while requests are answered on
 * the provider's client queue and their replies hop back to io to be sent. Source frames go out
 * with a memory descriptor and count as lent until the client releases them; sink frames come in
 * the same way and are released once the provider drops them. The server's map keeps a connection
 * alive until its close has run through both queues and dropped() removes it.
 */
#include "Platform/MediaIO/BusServer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <set>

#include "Platform/Log/Log.h"
#include "Platform/MediaIO/BusWire.h"
#include "Platform/MediaIO/PacketSocket.h"
#include "Platform/Pixels/AdoptedMappings.h"
#include "Platform/Process/ProcessIdentity.h"

namespace mirola::mediaio {

namespace {

// Fills 16 bytes from the kernel's random source, asking again after a short read or an
// interrupted call, then prints them in the UUID layout.
std::string newClientID() {
    uint8_t b[16] = {};
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        got += size_t(n);
    }
    // UUID version 4 wants a 4 in the high half of byte 6, so 0xAB becomes 0x4B. Byte 8 must start
    // with the bits 10, so 0x12 becomes 0x92.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the closing zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Names that customPropertyAddress cannot turn into an address are left out, so the list may be
// shorter than availableProperties(). A null source gives an empty list.
std::vector<PropertyAddress> customAddresses(const std::shared_ptr<DeviceSource>& source) {
    std::vector<PropertyAddress> out;
    if (!source) return out;
    for (const auto& name : source->availableProperties()) {
        if (auto a = customPropertyAddress(name)) out.push_back(*a);
    }
    return out;
}

}  // namespace

// One client's session. Work is split by queue: the sources, outbox_, lent_ and mappings_ belong
// to io, and answer() and what it calls run on the provider's client queue. What crosses between
// them has a lock: mutex_ for started_, postMutex_ for posted_ and its two flags. New code that
// touches the outbox from elsewhere has to hop to io first, as post() and handle() do.
class BusServer::Connection : public detail::Peer, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::weak_ptr<BusServer> server, std::shared_ptr<Provider> provider, std::shared_ptr<SerialQueue> io,
               int fd, ClientIdentity identity, std::optional<std::string> signingID, const BusServerOptions& options)
        : server_(std::move(server)), provider_(std::move(provider)), io_(std::move(io)), fd_(fd),
          identity_(std::move(identity)), signingID_(std::move(signingID)), maxLent_(options.maxLentPerClient),
          maxOutbox_(options.maxOutbox) {}

    ~Connection() override {
        // Once a source watches it, the descriptor is closed by that source
        // after it stops watching, never under it.
        if (!readSource_ && fd_ >= 0) ::close(fd_);
    }

    // Needs a shared_ptr to own the connection already, because it hands out shared and weak
    // references to itself. The source's connect() is queued before the socket is watched, so it
    // stands in the client queue ahead of any request this client sends.
    void begin() {
        std::weak_ptr<Connection> weak = weak_from_this();
        provider_->addPeer(shared_from_this());
        auto work = provider_->clientQueue();
        work->async([weak, provider = provider_, identity = identity_] {
            auto self = weak.lock();
            if (!self) return;
            auto source = provider->source();
            const Status st = source ? source->connect(identity) : status::ok;
            if (st != status::ok) {
                // A source that refuses the client ends the session, but close() touches io state,
                // so it is sent there and not called from the provider's queue.
                self->io_->async([weak] {
                    if (auto s = weak.lock()) s->close();
                });
            }
        });
        readSource_ = FdSource::create(
            io_, fd_, FdSource::Kind::read,
            [weak] {
                if (auto s = weak.lock()) s->readable();
            },
            [fd = fd_] { ::close(fd); });
        // Without a read source nobody would notice the client again. close() still undoes
        // addPeer, and the destructor then closes the descriptor, since no source took it over.
        if (!readSource_) io_->async([weak] {
            if (auto s = weak.lock()) s->close();
        });
    }

    // --- detail::Peer (any thread)
    void deliverSourceFrame(uint32_t streamKey, const SampleBuffer& sample, uint64_t sequence) override {
        // The weak reference lets a connection go away while frames for it are still queued; such
        // frames are simply skipped.
        std::weak_ptr<Connection> weak = weak_from_this();
        io_->async([weak, streamKey, sample, sequence] {
            if (auto s = weak.lock()) s->sendSourceFrame(streamKey, sample, sequence);
        });
    }
    // Not marked as a notice, so it goes to io without waiting for the end of the provider's turn.
    void sinkBufferTaken(uint32_t streamKey) override { post(wire::SinkTaken{streamKey}); }
    void propertiesChanged(uint32_t objectKey, const std::vector<PropertyAddress>& addresses,
                           const std::vector<PropertyValue>& values) override {
        post(wire::PropertiesChanged{objectKey, addresses, values}, true);
    }
    void devicesChanged() override { post(wire::DevicesChanged{}, true); }

    // Called on io.
    void close() {
        // Several paths can end a session, such as a failed send, a malformed message or the
        // server's stop(). The first one does the work and later calls return here.
        if (closed_.exchange(true)) return;
        if (readSource_) readSource_->cancel();
        if (writeSource_) writeSource_->cancel();
        outbox_.clear();
        lent_.clear();
        // Streams this client ran stop as if it had stopped them; the
        // provider hears of it on its own queue.
        std::map<uint32_t, std::string> started;
        {
            // Taking the whole map at once means a StopStream answered later finds no entry and
            // gets notRunning, so a stream is not stopped twice.
            std::lock_guard lock(mutex_);
            started.swap(started_);
        }
        // The strong reference carries the connection through both jobs below. Streams stop first,
        // while the peer is still registered, and the source hears disconnect() last.
        auto self = shared_from_this();
        provider_->clientQueue()->async([self, started] {
            for (const auto& [key, clientID] : started) self->stopClient(key, clientID);
            self->provider_->removePeer(self.get());
            if (auto source = self->provider_->source()) source->disconnect(self->identity_);
            // The descriptor closes once the last queued job lets go.
            self->io_->async([self] {
                if (auto server = self->server_.lock()) server->dropped(self.get());
            });
        });
    }

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        PixelBufferRef image;  // keeps the descriptor open until sent
    };

    // Messages posted before the io thread gets to them go out together. A
    // notice made on the provider's queue also waits for the end of that
    // queue's turn, so the notices of one turn (every camera's heartbeat,
    // beating on one timer wake) leave in one burst and wake the client once.
    void post(wire::Message message, bool notice = false) {
        // Example: three notices in one provider turn. The first sets turnEndPending_ and queues
        // sendAfterTurn, the other two only append, and one sendPosted then sends all three. If an
        // ordinary message arrives in between, it sets sendPending_ and its sendPosted takes the
        // waiting notices along in order.
        const bool defer = notice && provider_->clientQueue()->isCurrent();
        {
            std::lock_guard lock(postMutex_);
            posted_.push_back(std::move(message));
            if (sendPending_) return;
            if (!defer) {
                sendPending_ = true;
            } else if (!turnEndPending_) {
                turnEndPending_ = true;
            } else {
                return;
            }
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        if (defer) {
            provider_->clientQueue()->async([weak] {
                if (auto s = weak.lock()) s->sendAfterTurn();
            });
            return;
        }
        io_->async([weak] {
            if (auto s = weak.lock()) s->sendPosted();
        });
    }

    // On the provider's queue, after the turn that posted notices.
    void sendAfterTurn() {
        {
            std::lock_guard lock(postMutex_);
            // Cleared before the early return, so that a notice in a later turn can schedule a new
            // hand-over even when there was nothing to do in this one.
            turnEndPending_ = false;
            if (sendPending_ || posted_.empty()) return;
            sendPending_ = true;
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        io_->async([weak] {
            if (auto s = weak.lock()) s->sendPosted();
        });
    }

    // Swaps the list out under the lock and encodes and sends without it, so posting threads do
    // not wait for the socket. Clearing sendPending_ in the same locked step means a message
    // posted afterwards schedules its own run.
    void sendPosted() {
        std::vector<wire::Message> messages;
        {
            std::lock_guard lock(postMutex_);
            messages.swap(posted_);
            sendPending_ = false;
        }
        for (const auto& m : messages) queueControl(wire::encode(m));
    }

    // Sends at once only when nothing is waiting; otherwise the packet joins the end of the
    // outbox, so control messages keep their order. Runs on io.
    void queueControl(std::vector<uint8_t> bytes) {
        if (closed_) return;
        if (outbox_.empty()) {
            switch (packet::send(fd_, bytes)) {
                case packet::Result::sent: return;
                case packet::Result::failed: close(); return;
                case packet::Result::wouldBlock: break;
            }
        }
        // With maxOutbox_ at 3, three packets may wait and the fourth ends the session. This
        // bounds the memory a client that does not read can tie up.
        if (outbox_.size() >= maxOutbox_) {
            log::info("Mirola camera bus: client pid=" + std::to_string(identity_.pid) +
                      " stopped reading, disconnected");
            close();
            return;
        }
        outbox_.push_back(Outgoing{std::move(bytes), nullptr});
        armWrite();
    }

    // Starts watching for room in the socket, unless a watch already runs. If it cannot be set up
    // the session closes, since nothing else would empty the outbox.
    void armWrite() {
        if (writeSource_) return;
        // One descriptor can be watched by one source only; the writer
        // watches a duplicate of it.
        const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            close();
            return;
        }
        std::weak_ptr<Connection> weak = weak_from_this();
        writeSource_ = FdSource::create(
            io_, dup, FdSource::Kind::write,
            [weak] {
                if (auto s = weak.lock()) s->flush();
            },
            [dup] { ::close(dup); });
        if (!writeSource_) {
            ::close(dup);
            close();
        }
    }

    // Sends from the front until the outbox is empty or the socket is full. A packet is removed
    // only after it was sent, so a full socket leaves it first in line for the next wake.
    void flush() {
        while (!outbox_.empty() && !closed_) {
            const auto& o = outbox_.front();
            const auto r = packet::send(fd_, o.bytes, o.image ? o.image->fd() : -1);
            if (r == packet::Result::wouldBlock) return;
            if (r == packet::Result::failed) {
                // close() clears outbox_, which destroys the entry that o refers to; nothing may
                // use o after this.
                close();
                return;
            }
            outbox_.pop_front();
        }
        // An empty outbox needs no watch. The reset matters as well as the cancel: armWrite
        // returns early while writeSource_ is set, so the next full socket could not start a new
        // watch.
        if (writeSource_) {
            writeSource_->cancel();
            writeSource_.reset();
        }
    }

    // Sends the frame's description as the packet and its pixels as a descriptor beside it. With
    // maxLent_ at 3 and three frames unreleased, a fourth is dropped until a Release arrives.
    void sendSourceFrame(uint32_t streamKey, const SampleBuffer& sample, uint64_t sequence) {
        if (closed_ || !sample.image || sample.image->fd() < 0) return;
        // A client that holds its share of frames or has replies waiting is
        // behind: it misses this frame, and nobody waits for it.
        if (lent_.size() >= maxLent_ || !outbox_.empty()) return;
        wire::Frame f;
        f.stream = streamKey;
        f.sequence = sequence;
        f.bufferID = nextBufferID_++;
        f.timing = sample.timing;
        f.meta = wire::FrameMeta{uint32_t(sample.image->format()), sample.image->width(), sample.image->height(),
                                 sample.image->bytesPerRow()};
        const auto r = packet::send(fd_, wire::encode(f), sample.image->fd());
        // Only a frame that really left is counted as lent. If the socket is full the frame is
        // dropped with no entry, because the client could not release what it never got. Releases
        // are handled on io too, so none can be processed before this entry exists.
        if (r == packet::Result::sent) {
            lent_[f.bufferID] = sample.image;
        } else if (r == packet::Result::failed) {
            close();
        }
    }

    void readable() {
        // The limit of 64 packets per wake keeps one busy client from holding the io queue that
        // all connections share.
        for (int i = 0; i < 64 && !closed_; ++i) {
            auto got = packet::receive(fd_, wire::maxPacket);
            if (got.kind == packet::Received::Kind::wouldBlock) return;
            // Whatever is neither a packet nor an empty socket ends the session.
            if (got.kind != packet::Received::Kind::packet) {
                close();
                return;
            }
            handle(std::move(got));
        }
    }

    // Sorts a packet by what it needs: sink frames and releases are dealt with here on io, and
    // everything else is a request for the provider's client queue. A descriptor that came along
    // is closed here unless the message is a frame.
    void handle(packet::Received got) {
        auto message = wire::decode(got.bytes);
        if (!message) {
            if (got.fd >= 0) ::close(got.fd);
            log::info("Mirola camera bus: malformed message from pid=" + std::to_string(identity_.pid) +
                      ", disconnected");
            close();
            return;
        }
        if (auto* frame = std::get_if<wire::Frame>(&*message)) {
            sinkFrame(*frame, got.fd);
            return;
        }
        if (got.fd >= 0) ::close(got.fd);  // only frames carry memory
        if (auto* release = std::get_if<wire::Release>(&*message)) {
            // Drops this side's hold on the image and frees a place in the lent count. An id that
            // is not in the map changes nothing.
            lent_.erase(release->bufferID);
            return;
        }
        auto self = shared_from_this();
        auto m = std::make_shared<wire::Message>(std::move(*message));
        // The answer is made on the provider's queue, but the outbox belongs to io, so the encoded
        // reply travels back there. Messages without an answer send nothing.
        provider_->clientQueue()->async([self, m] {
            auto reply = self->answer(*m);
            if (!reply) return;
            self->io_->async([self, bytes = wire::encode(*reply)]() mutable { self->queueControl(std::move(bytes)); });
        });
    }

    // Passes a client's frame to the provider without copying its pixels. It needs a descriptor
    // that can be mapped, a known stream and an earlier StartStream from this client, whose id is
    // looked up in started_.
    void sinkFrame(const wire::Frame& f, int fd) {
        auto stream = provider_->streamByKey(f.stream);
        std::string clientID;
        {
            std::lock_guard lock(mutex_);
            auto it = started_.find(f.stream);
            if (it != started_.end()) clientID = it->second;
        }
        PixelBufferRef adopted;
        // The size check protects the cast to size_t below, which could cut off a larger value
        // where size_t is narrow.
        if (fd >= 0 && f.meta.bytesPerRow <= SIZE_MAX) {
            adopted = mappings_.adopt(fd, PixelFormat(f.meta.pixelFormat), f.meta.width, f.meta.height,
                                      size_t(f.meta.bytesPerRow));
        }
        if (!adopted || !stream || clientID.empty()) {
            // Refused: the client's count of queued buffers still falls back,
            // and its memory is its own again.
            queueControl(wire::encode(wire::SinkTaken{f.stream}));
            queueControl(wire::encode(wire::Release{f.bufferID}));
            return;
        }
        // The frame stays the client's memory until the provider lets go of
        // every reference; then the client may reuse it.
        struct Loan {
            Loan(PixelBufferRef b, std::weak_ptr<Connection> o, std::shared_ptr<SerialQueue> q, uint64_t i)
                : buffer(std::move(b)), owner(std::move(o)), io(std::move(q)), id(i) {}
            Loan(const Loan&) = delete;
            Loan& operator=(const Loan&) = delete;
            PixelBufferRef buffer;
            std::weak_ptr<Connection> owner;
            std::shared_ptr<SerialQueue> io;
            uint64_t id;
            ~Loan() {
                // The last reference may go on any thread, so the Release is sent from io. The job
                // copies owner and id because the Loan is gone by the time it runs.
                io->async([owner = owner, id = id] {
                    if (auto s = owner.lock()) s->queueControl(wire::encode(wire::Release{id}));
                });
            }
        };
        auto loan = std::make_shared<Loan>(adopted, weak_from_this(), io_, f.bufferID);
        // This reference points at the pixel buffer but shares the Loan's count, so whoever holds
        // the image holds the Loan, and dropping the last such reference triggers the Release.
        SampleBuffer sample{PixelBufferRef(loan, loan->buffer.get()), f.timing};
        // From here on the sample alone keeps the Loan alive.
        loan.reset();
        // A refused frame still needs SinkTaken so the client's queue count falls. The Release is
        // not sent here, because the Loan sends it when the sample goes, and a second one would
        // name the same buffer twice.
        if (!stream->pushSinkBuffer(clientID, std::move(sample), f.sequence)) {
            queueControl(wire::encode(wire::SinkTaken{f.stream}));
        }
    }

    // On the provider's queue.
    std::optional<wire::Message> answer(const wire::Message& m) {
        if (auto* r = std::get_if<wire::ListDevices>(&m)) {
            wire::DeviceList out;
            out.request = r->request;
            for (const auto& d : provider_->devices()) {
                wire::DeviceInfo info;
                info.key = d->key();
                info.name = d->localizedName();
                info.uid = d->deviceID();
                info.customProperties = customAddresses(d->source());
                for (const auto& s : d->streams()) {
                    info.streams.push_back(wire::StreamInfo{s->key(), s->localizedName(), s->streamID(),
                                                            s->direction(), uint32_t(s->sinkQueueSize())});
                }
                out.devices.push_back(std::move(info));
            }
            return out;
        }
        if (auto* r = std::get_if<wire::GetProperty>(&m)) {
            wire::PropertyReply out;
            out.request = r->request;
            auto [st, value] = read(r->object, r->address);
            out.status = st;
            out.value = std::move(value);
            return out;
        }
        if (auto* r = std::get_if<wire::SetProperty>(&m)) return wire::StatusReply{r->request, write(*r)};
        if (auto* r = std::get_if<wire::StartStream>(&m)) return wire::StatusReply{r->request, start(r->stream)};
        if (auto* r = std::get_if<wire::StopStream>(&m)) {
            std::string clientID;
            {
                // The entry is removed under the lock, but the source is stopped outside it. A
                // second StopStream therefore gets notRunning, whereas a second StartStream gets
                // ok.
                std::lock_guard lock(mutex_);
                auto it = started_.find(r->stream);
                if (it != started_.end()) {
                    clientID = it->second;
                    started_.erase(it);
                }
            }
            if (clientID.empty()) return wire::StatusReply{r->request, status::notRunning};
            stopClient(r->stream, clientID);
            return wire::StatusReply{r->request, status::ok};
        }
        return std::nullopt;  // provider-to-client messages are ignored
    }

    // Object 0 stands for the provider itself; any other key is tried as a device and then as a
    // stream. badObject means the key matches neither, and unknownProperty means the object exists
    // but lacks the property.
    std::pair<Status, PropertyValue> read(uint32_t object, const PropertyAddress& a) {
        if (object == 0) {
            if (a.selector == selector::devices) {
                std::vector<uint32_t> keys;
                for (const auto& d : provider_->devices()) keys.push_back(d->key());
                return {status::ok, keys};
            }
            if (a.selector == selector::defaultDevice) return {status::ok, int64_t(provider_->defaultDeviceKey())};
            return {status::unknownProperty, {}};
        }
        if (auto d = provider_->deviceByKey(object)) {
            if (a.selector == selector::runningSomewhere) return {status::ok, int64_t(d->runningSomewhere() ? 1 : 0)};
            const auto name = customPropertyName(a);
            auto source = d->source();
            if (!source || !source->availableProperties().contains(name)) return {status::unknownProperty, {}};
            auto states = source->deviceProperties({name});
            auto it = states.find(name);
            // The source may list a property and still return no state for it, so the lookup is
            // checked before use.
            if (it == states.end()) return {status::unknownProperty, {}};
            return {status::ok, it->second.value};
        }
        if (auto s = provider_->streamByKey(object)) {
            if (a.selector == selector::direction) return {status::ok, int64_t(s->direction())};
            return {status::unknownProperty, {}};
        }
        return {status::badObject, {}};
    }

    Status write(const wire::SetProperty& r) {
        if (r.object == 0) {
            auto* id = std::get_if<int64_t>(&r.value);
            // The selector is judged before the value, so an unknown property is reported as such
            // even when its value has the wrong type.
            if (r.address.selector != selector::defaultDevice) return status::unknownProperty;
            // The key must fit 32 bits: 4294967296 would turn into 0 in the cast below and choose
            // another key without a word.
            if (!id || *id < 0 || *id > int64_t(UINT32_MAX)) return status::illegalOperation;
            return provider_->setDefaultDeviceKey(uint32_t(*id));
        }
        if (auto d = provider_->deviceByKey(r.object)) {
            const auto name = customPropertyName(r.address);
            auto source = d->source();
            if (!source || !source->availableProperties().contains(name)) return status::unknownProperty;
            return source->setDeviceProperties({{name, PropertyState{r.value, false}}});
        }
        return provider_->streamByKey(r.object) ? status::unknownProperty : status::badObject;
    }

    // Repeating a start on a running stream returns ok and keeps the first client id. Otherwise
    // the source must authorize the client, and only then may the stream start.
    Status start(uint32_t streamKey) {
        auto stream = provider_->streamByKey(streamKey);
        if (!stream) return status::badStream;
        if (closed_.load()) return status::badStream;
        {
            std::lock_guard lock(mutex_);
            if (started_.contains(streamKey)) return status::ok;
        }
        auto source = stream->source();
        if (!source) return status::badStream;
        StreamClient client{newClientID(), identity_, signingID_};
        if (!source->authorizedToStartStream(client)) return status::notAuthorized;
        // Has to be read before addClient. If A starts and then B, the source starts for A only;
        // when A stops it runs on, and it stops when B leaves. A failed startStream leaves no
        // client behind.
        const bool first = stream->streamingClients().empty();
        if (first) {
            const Status st = source->startStream();
            if (st != status::ok) return st;
        }
        stream->addClient(client, shared_from_this());
        std::lock_guard lock(mutex_);
        started_[streamKey] = client.clientID;
        return status::ok;
    }

    // Shared by StopStream and close(). If the stream is gone or the client was already removed it
    // returns early, so the source is stopped only by the removal that leaves the stream without
    // clients.
    void stopClient(uint32_t streamKey, const std::string& clientID) {
        auto stream = provider_->streamByKey(streamKey);
        if (!stream || !stream->removeClient(clientID)) return;
        if (stream->streamingClients().empty()) {
            if (auto source = stream->source()) source->stopStream();
        }
    }

    // Weak because the server's map owns the connections; a strong reference back would keep both
    // alive for good.
    const std::weak_ptr<BusServer> server_;
    const std::shared_ptr<Provider> provider_;
    const std::shared_ptr<SerialQueue> io_;
    const int fd_;
    const ClientIdentity identity_;
    const std::optional<std::string> signingID_;
    const size_t maxLent_;
    const size_t maxOutbox_;

    std::mutex mutex_;
    std::map<uint32_t, std::string> started_;  // stream key -> client id
    std::mutex postMutex_;
    std::vector<wire::Message> posted_;
    bool sendPending_ = false;     // the io queue will send posted_
    bool turnEndPending_ = false;  // the provider's queue will hand posted_ on

    std::atomic<bool> closed_{false};  // set on io, read anywhere
    // io only
    std::shared_ptr<FdSource> readSource_;
    std::shared_ptr<FdSource> writeSource_;
    std::deque<Outgoing> outbox_;
    // Source frames the client may still be reading, by buffer id. Holding the image here keeps it
    // alive until its Release or close().
    std::map<uint64_t, PixelBufferRef> lent_;
    uint64_t nextBufferID_ = 1;
    // The sender's pool buffers, mapped once each.
    AdoptedMappings mappings_;
};

// Returns either a listening server and 0, or no server and an error number. The read source holds
// the server weakly, since the server owns that source.
BusServer::Started BusServer::listen(std::shared_ptr<Provider> provider, const std::filesystem::path& socketPath,
                                     BusServerOptions options) {
    auto server = std::make_shared<BusServer>(Pass{}, std::move(provider), std::move(options));
    const int fd = packet::listenAt(socketPath);
    if (fd < 0) return Started{nullptr, errno};
    // Set only once the socket exists, because stop() deletes whatever path_ names. When a later
    // step fails, the destructor removes the new socket file this way.
    server->path_ = socketPath;
    server->listenFd_ = fd;
    std::weak_ptr<BusServer> weak = server;
    server->listenSource_ = FdSource::create(
        server->io_, fd, FdSource::Kind::read,
        [weak] {
            if (auto s = weak.lock()) s->accept();
        },
        [fd] { ::close(fd); });
    if (!server->listenSource_) {
        ::close(fd);
        return Started{nullptr, EBADF};
    }
    return Started{server, 0};
}

// Makes a server without a socket path of its own; connections come in through serve().
std::shared_ptr<BusServer> BusServer::unlistened(std::shared_ptr<Provider> provider, BusServerOptions options) {
    return std::make_shared<BusServer>(Pass{}, std::move(provider), std::move(options));
}

BusServer::BusServer(Pass, std::shared_ptr<Provider> provider, BusServerOptions options)
    : provider_(std::move(provider)), options_(std::move(options)), io_(SerialQueue::create("mirola.camera-bus")) {}

BusServer::~BusServer() { stop(); }

// Accepts until accept4 reports an error, so clients that arrived together are served in one wake.
// The new sockets are non-blocking because one slow client would otherwise stall the shared io
// queue.
void BusServer::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        serve(fd);
    }
}

// Takes over the descriptor: it is closed here when the client is refused and belongs to the
// Connection afterwards.
void BusServer::serve(int fd) {
    if (fd < 0) return;
    if (stopped_.load()) {
        ::close(fd);
        return;
    }
    const auto cred = packet::peerCredentials(fd);
    // Only this user's processes; the socket's folder keeps others out
    // already, this holds even for a socket handed over from elsewhere.
    if (!cred || cred->uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    const auto program = process::programOf(cred->pid);
    // If no program is found for the process, the path is left empty and the client is still
    // served.
    ClientIdentity identity{int32_t(cred->pid), uint32_t(cred->uid), program ? program->path.string() : std::string()};
    std::optional<std::string> signingID;
    if (options_.signer) signingID = options_.signer(identity);
    auto connection = std::make_shared<Connection>(weak_from_this(), provider_, io_, fd, std::move(identity),
                                                   std::move(signingID), options_);
    {
        std::lock_guard lock(mutex_);
        // Entered before begin(), because the connection's callbacks hold weak references and this
        // map is what keeps it alive. dropped() later looks it up by the same pointer.
        connections_[connection.get()] = connection;
    }
    connection->begin();
}

void BusServer::dropped(Connection* connection) {
    // Declared before the lock so it is destroyed after the lock is released; if this was the last
    // reference, the Connection's destructor does not run under mutex_.
    std::shared_ptr<Connection> keep;
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (it != connections_.end()) {
        keep = std::move(it->second);
        connections_.erase(it);
    }
}

size_t BusServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

// Also called by the destructor, so a second call does nothing. New clients are cut off first,
// then the socket file goes, and the open connections close last.
void BusServer::stop() {
    if (stopped_.exchange(true)) return;
    if (listenSource_) listenSource_->cancel();
    listenSource_.reset();
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters because this can run
        // inside the destructor.
        std::filesystem::remove(path_, ec);
    }
    std::map<Connection*, std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        // A copy is enough, since entries leave connections_ through dropped(). Each job holds its
        // connection strongly, so the close still runs if the server is destroyed meanwhile;
        // dropped() is then skipped.
        all = connections_;
    }
    for (auto& [p, c] : all) io_->async([c = c] { c->close(); });
}

}  // namespace mirola::mediaio
