/*
 * Client end of a camera bus spoken over a packet socket. It keeps a local copy of the provider's
 * devices and streams, turns property reads and stream commands into requests with replies, and
 * moves frames both ways as descriptors. Callers send on their own threads and wait on replied_,
 * while the io queue reads packets, completes those waits, fills source queues and posts notices
 * to listeners. A session number marks each connection, so work left over from an earlier one can
 * be recognised and dropped. Locks are taken in the order connectMutex_, sendMutex_, mutex_.
 */
#include "Platform/MediaIO/BusClient.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "Platform/MediaIO/PacketSocket.h"

namespace mirola::mediaio {

namespace {

void setRequest(wire::Message& m, uint32_t id) {
    std::visit(
        [id](auto& x) {
            if constexpr (requires { x.request; }) x.request = id;
        },
        m);
}

// While the io thread handles one read, the notices it hears wait here, so
// that each listening queue is woken once for all of them (the cameras beat
// together). Each client reads on a thread of its own.
struct FiredNotice {
    std::shared_ptr<Queue> queue;
    std::function<void()> run;
};
thread_local std::vector<FiredNotice>* firedInRead = nullptr;

void handOver(std::vector<FiredNotice>& fired) {
    // One job per queue, in the order heard.
    while (!fired.empty()) {
        // A copy, because erase_if below destroys or moves the front entry. Notices for queues A,
        // B, A become two jobs: A with its first and third, then B.
        const std::shared_ptr<Queue> queue = fired.front().queue;
        std::vector<std::function<void()>> runs;
        std::erase_if(fired, [&](FiredNotice& n) {
            if (n.queue != queue) return false;
            runs.push_back(std::move(n.run));
            return true;
        });
        queue->async([runs = std::move(runs)] {
            for (const auto& run : runs) run();
        });
    }
}

std::optional<uint32_t> requestOf(const wire::Message& m) {
    if (auto* r = std::get_if<wire::DeviceList>(&m)) return r->request;
    if (auto* r = std::get_if<wire::PropertyReply>(&m)) return r->request;
    if (auto* r = std::get_if<wire::StatusReply>(&m)) return r->request;
    return std::nullopt;
}

}  // namespace

// Opens no socket yet: the first request or system listener does, through ensureConnected.
std::shared_ptr<BusClient> BusClient::connect(std::filesystem::path socketPath, double replyTimeout) {
    return std::make_shared<BusClient>(Pass{}, std::move(socketPath), replyTimeout);
}

// Attaches only after make_shared, since attach needs weak_from_this. With an empty path there is
// nothing to connect to again, so once this descriptor is lost, requests return unavailable.
std::shared_ptr<BusClient> BusClient::adopt(int fd, double replyTimeout) {
    auto client = std::make_shared<BusClient>(Pass{}, std::filesystem::path{}, replyTimeout);
    if (fd >= 0) {
        std::lock_guard lock(client->connectMutex_);
        client->attach(fd);
    }
    return client;
}

BusClient::BusClient(Pass, std::filesystem::path socketPath, double replyTimeout)
    : path_(std::move(socketPath)), timeout_(replyTimeout), io_(SerialQueue::create("mirola.camera-bus.client")) {}

BusClient::~BusClient() { close(); }

// Final: closed_ keeps ensureConnected and the timer from opening a new connection. Taking
// sendMutex_ waits out a send in progress, so the descriptor is not closed under it. Waiting
// callers are failed and woken, and the sources are cancelled after the locks are released.
void BusClient::close() {
    std::shared_ptr<FdSource> source;
    std::shared_ptr<TimerSource> timer;
    {
        std::lock_guard connectLock(connectMutex_);
        std::lock_guard sendLock(sendMutex_);
        std::lock_guard lock(mutex_);
        closed_ = true;
        connected_ = false;
        source = std::move(readSource_);
        timer = std::move(reconnect_);
        fd_ = -1;
        for (auto& [key, q] : queues_) q->invalidate();
        for (auto& [id, p] : pending_) p.failed = true;
    }
    replied_.notify_all();
    if (timer) timer->cancel();
    if (source) source->cancel();  // closes the descriptor on the io queue
    // What the io queue holds runs first (the descriptor's close among it).
    io_->end();
}

bool BusClient::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

Status BusClient::ensureConnected() {
    {
        std::lock_guard lock(mutex_);
        if (connected_) return status::ok;
    }
    if (path_.empty()) return status::unavailable;
    std::lock_guard connectLock(connectMutex_);
    {
        std::lock_guard lock(mutex_);
        if (connected_) return status::ok;
        if (closed_) return status::unavailable;
    }
    const int fd = packet::connectTo(path_);
    if (fd < 0) return status::unavailable;
    attach(fd);
    return status::ok;
}

// Under connectMutex_.
void BusClient::attach(int fd) {
    uint64_t session;
    std::vector<BufferQueueRef> old;
    {
        // sendPacket holds sendMutex_ for as long as it uses the descriptor, so fd_ cannot change
        // in the middle of a send.
        std::lock_guard sendLock(sendMutex_);
        std::lock_guard lock(mutex_);
        fd_ = fd;
        // A new number per connection lets late reads, releases and sink senders of an earlier one
        // notice that they are stale. Listeners are kept, but object ids are not: the next device
        // list hands out new ones.
        session = ++session_;
        connected_ = true;
        for (auto& [key, q] : queues_) old.push_back(q);
        queues_.clear();
        objects_.clear();
        byKey_.clear();
        lent_.clear();
        started_.clear();
    }
    // Done after mutex_ is released: dropping queued frames sends their releases, and sendRelease
    // takes mutex_.
    for (auto& q : old) q->invalidate();
    std::weak_ptr<BusClient> weak = weak_from_this();
    auto source = FdSource::create(
        io_, fd, FdSource::Kind::read,
        [weak, session] {
            if (auto s = weak.lock()) s->readable(session);
        },
        [fd] { ::close(fd); });
    {
        std::lock_guard lock(mutex_);
        readSource_ = source;
    }
    if (!source) {
        disconnect(session);  // no sender can reach fd once this returns
        ::close(fd);
        return;
    }
    fire(systemObject, selector::devices);
}

void BusClient::readable(uint64_t session) {
    // Declared before batch, so it is still there when batch's destructor hands the notices over,
    // whichever return is taken.
    std::vector<FiredNotice> fired;
    struct Batch {
        std::vector<FiredNotice>& fired;
        explicit Batch(std::vector<FiredNotice>& f) : fired(f) { firedInRead = &fired; }
        ~Batch() {
            firedInRead = nullptr;
            handOver(fired);
        }
    } batch(fired);
    // At most 64 packets per wake, so other work on the io queue gets a turn under a steady stream
    // of frames.
    for (int i = 0; i < 64; ++i) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (session != session_ || !connected_) return;
            fd = fd_;
        }
        auto got = packet::receive(fd, wire::maxPacket);
        if (got.kind == packet::Received::Kind::wouldBlock) return;
        if (got.kind != packet::Received::Kind::packet) {
            disconnect(session);
            return;
        }
        auto message = wire::decode(got.bytes);
        if (!message) {
            // A provider that speaks nonsense is treated as gone.
            if (got.fd >= 0) ::close(got.fd);
            disconnect(session);
            return;
        }
        deliver(std::move(*message), got.fd, session);
    }
}

// Acts once per session: a second call, or one for a connection already replaced, returns early.
// Requests in flight are failed and their callers woken, queues are invalidated, listeners hear
// that the devices changed, and a reconnect is set up.
void BusClient::disconnect(uint64_t session) {
    std::shared_ptr<FdSource> source;
    std::vector<BufferQueueRef> queues;
    {
        std::lock_guard sendLock(sendMutex_);
        std::lock_guard lock(mutex_);
        if (session != session_ || !connected_) return;
        connected_ = false;
        fd_ = -1;
        source = std::move(readSource_);
        for (auto& [key, q] : queues_) queues.push_back(q);
        queues_.clear();
        objects_.clear();
        byKey_.clear();
        lent_.clear();
        started_.clear();
        for (auto& [id, p] : pending_) p.failed = true;
    }
    replied_.notify_all();
    for (auto& q : queues) q->invalidate();
    if (source) source->cancel();
    fire(systemObject, selector::devices);
    scheduleReconnect();
}

// Retries every 0.5 s while there is a path, no connection and at least one listener of whatever
// kind. Without listeners nothing waits for news, and the next call connects by itself. The timer
// is made once and used again.
void BusClient::scheduleReconnect() {
    if (path_.empty()) return;
    std::lock_guard lock(mutex_);
    if (listeners_.empty() || connected_ || closed_) return;
    if (!reconnect_) {
        std::weak_ptr<BusClient> weak = weak_from_this();
        reconnect_ = io_->makeTimer([weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->ensureConnected() != status::ok) s->scheduleReconnect();
        });
    }
    if (!reconnect_->isArmed()) reconnect_->schedule(0.5);
}

void BusClient::deliver(wire::Message message, int fd, uint64_t session) {
    if (auto* frame = std::get_if<wire::Frame>(&message)) {
        receiveFrame(*frame, fd, session);
        return;
    }
    if (fd >= 0) ::close(fd);
    if (auto id = requestOf(message)) {
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(*id);
            if (it == pending_.end()) return;  // the caller gave up
            it->second.reply = std::move(message);
        }
        replied_.notify_all();
        return;
    }
    if (auto* taken = std::get_if<wire::SinkTaken>(&message)) {
        BufferQueueRef q;
        {
            std::lock_guard lock(mutex_);
            auto it = queues_.find(taken->stream);
            if (it != queues_.end()) q = it->second;
        }
        if (q) q->providerTook();
        return;
    }
    if (auto* release = std::get_if<wire::Release>(&message)) {
        PixelBufferRef done;  // let go outside the lock
        std::lock_guard lock(mutex_);
        auto it = lent_.find(release->bufferID);
        if (it != lent_.end()) {
            done = std::move(it->second);
            lent_.erase(it);
        }
        return;
    }
    if (std::holds_alternative<wire::DevicesChanged>(message)) {
        fire(systemObject, selector::devices);
        return;
    }
    if (auto* changed = std::get_if<wire::PropertiesChanged>(&message)) {
        // Key 0 stands for the system object. Another key must already be listed here, since
        // listeners are registered under local ids, not provider keys.
        ObjectID object = systemObject;
        if (changed->object != 0) {
            std::lock_guard lock(mutex_);
            auto it = byKey_.find(changed->object);
            if (it == byKey_.end()) return;
            object = it->second;
        }
        // Values may be fewer than addresses: with three addresses and two values, the third
        // notice carries a default PropertyValue.
        for (size_t i = 0; i < changed->addresses.size(); ++i) {
            fire(object, changed->addresses[i].selector,
                 i < changed->values.size() ? changed->values[i] : PropertyValue{});
        }
    }
}

// Takes charge of fd, which goes to mappings_ or is closed. A frame without a live source queue,
// or whose memory cannot be adopted, is released at once, so the provider does not wait for a
// buffer nobody holds.
void BusClient::receiveFrame(const wire::Frame& f, int fd, uint64_t session) {
    BufferQueueRef q;
    {
        std::lock_guard lock(mutex_);
        auto it = queues_.find(f.stream);
        if (session == session_ && it != queues_.end() && it->second->direction() == Direction::source) q = it->second;
    }
    PixelBufferRef adopted;
    if (fd >= 0 && q) {
        adopted = mappings_.adopt(fd, PixelFormat(f.meta.pixelFormat), f.meta.width, f.meta.height,
                                  size_t(f.meta.bytesPerRow));
    } else if (fd >= 0) {
        ::close(fd);
    }
    if (!adopted) {
        sendRelease(session, f.bufferID);
        return;
    }
    // Whoever drops the frame last gives the memory back to the provider.
    struct Loan {
        Loan(PixelBufferRef b, std::weak_ptr<BusClient> o, uint64_t s, uint64_t i)
            : buffer(std::move(b)), owner(std::move(o)), session(s), id(i) {}
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        PixelBufferRef buffer;
        std::weak_ptr<BusClient> owner;
        uint64_t session;
        uint64_t id;
        ~Loan() {
            if (auto s = owner.lock()) s->sendRelease(session, id);
        }
    };
    // The sample's pointer aliases the loan: it points at the pixel buffer but shares ownership of
    // the Loan, so copying the sample extends the loan and dropping the last copy ends it.
    auto loan = std::make_shared<Loan>(adopted, weak_from_this(), session, f.bufferID);
    SampleBuffer sample{PixelBufferRef(loan, loan->buffer.get()), f.timing};
    loan.reset();
    q->arrived(std::move(sample));
}

// Buffer ids belong to the connection that issued them, so a release from an older session is
// dropped. The send may wait for room in the socket, and with it the thread that dropped the last
// reference.
void BusClient::sendRelease(uint64_t session, uint64_t bufferID) {
    {
        std::lock_guard lock(mutex_);
        if (session != session_ || !connected_) return;
    }
    sendPacket(wire::encode(wire::Release{bufferID}), -1, true);
}

// Holds sendMutex_ throughout, so packets go out one at a time on a descriptor that stays open,
// but mutex_ only to copy fd_, so the io queue can go on delivering replies. One deadline covers
// the retries; without wait, a full socket fails at once.
bool BusClient::sendPacket(const std::vector<uint8_t>& bytes, int fd, bool wait) {
    std::lock_guard sendLock(sendMutex_);
    int socket;
    {
        std::lock_guard lock(mutex_);
        socket = fd_;
    }
    if (socket < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_);
    for (;;) {
        const auto r = packet::send(socket, bytes, fd);
        if (r == packet::Result::sent) return true;
        if (r == packet::Result::failed || !wait) return false;
        // The rest of the budget, not a fresh timeout: after 0.4 s of a 1 s timeout, poll gets 600
        // ms. Under a millisecond rounds down to 0 and gives up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket, POLLOUT, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

Result<wire::Message> BusClient::call(wire::Message request) {
    // Replies are read on the io queue, so a call made from there would wait for a reply that it
    // keeps from being read.
    if (io_->isCurrent()) return {status::illegalOperation, {}};
    if (Status st = ensureConnected(); st != status::ok) return {st, {}};
    uint32_t id;
    uint64_t session;
    {
        std::lock_guard lock(mutex_);
        id = nextRequest_++;
        if (nextRequest_ == 0) nextRequest_ = 1;
        session = session_;
        // Registered before sending, since the io queue may receive the reply before sendPacket
        // returns.
        pending_[id] = Pending{};
    }
    setRequest(request, id);
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
    };
    if (!sendPacket(wire::encode(request), -1, true)) {
        forget();
        return {status::unavailable, {}};
    }
    std::unique_lock lock(mutex_);
    // The send and this wait have a timeout_ each, so with 2 s a call can take about 4 s. A new
    // session ends the wait too, because the reply could only have come over the old connection.
    const bool done = replied_.wait_for(lock, std::chrono::duration<double>(timeout_), [&] {
        auto& p = pending_[id];
        return p.reply.has_value() || p.failed || session != session_;
    });
    auto p = std::move(pending_[id]);
    pending_.erase(id);
    if (!done) return {status::timedOut, {}};
    if (!p.reply) return {status::unavailable, {}};
    return {status::ok, std::move(*p.reply)};
}

// Brings the local copy in line with a full list. A key still listed keeps its object id: if key 5
// has id 2 and key 6 id 3, a list of 5 and 7 keeps 2, forgets 3 and gives 7 the next unused id.
// Device and stream keys share one table, so they must not overlap.
void BusClient::refreshDevices(const wire::DeviceList& list) {
    std::vector<BufferQueueRef> gone;
    std::lock_guard lock(mutex_);
    std::set<uint32_t> seen;
    for (const auto& d : list.devices) {
        seen.insert(d.key);
        auto [it, added] = byKey_.try_emplace(d.key, 0);
        if (added) it->second = nextID_++;
        Object dev;
        dev.kind = Object::Kind::device;
        dev.key = d.key;
        dev.info = d;
        const ObjectID deviceID = it->second;
        for (const auto& s : d.streams) {
            seen.insert(s.key);
            auto [sit, sadded] = byKey_.try_emplace(s.key, 0);
            if (sadded) sit->second = nextID_++;
            Object st;
            st.kind = Object::Kind::stream;
            st.key = s.key;
            st.device = deviceID;
            st.stream = s;
            objects_[sit->second] = st;
        }
        objects_[deviceID] = std::move(dev);
    }
    for (auto it = byKey_.begin(); it != byKey_.end();) {
        if (seen.contains(it->first)) {
            ++it;
            continue;
        }
        objects_.erase(it->second);
        if (auto q = queues_.find(it->first); q != queues_.end()) {
            q->second->invalidate();
            queues_.erase(q);
        }
        it = byKey_.erase(it);
    }
}

Result<std::vector<ObjectID>> BusClient::listDevices() {
    auto r = call(wire::ListDevices{});
    if (!r.ok()) return {r.status, {}};
    auto* list = std::get_if<wire::DeviceList>(&r.value);
    if (!list) return {status::illegalOperation, {}};
    refreshDevices(*list);
    std::vector<ObjectID> ids;
    std::lock_guard lock(mutex_);
    for (const auto& d : list->devices) ids.push_back(byKey_[d.key]);
    return {status::ok, ids};
}

std::optional<BusClient::Object> BusClient::object(ObjectID id) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
}

// Answers from the local copy, without asking the provider, so a device not yet listed has no
// properties. Built-in properties match by selector alone, custom ones by comparing addresses.
bool BusClient::hasProperty(ObjectID id, const PropertyAddress& a) {
    if (id == systemObject) return a.selector == selector::devices || a.selector == selector::defaultDevice;
    auto o = object(id);
    if (!o) return false;
    if (o->kind == Object::Kind::stream) return a.selector == selector::direction;
    if (a.selector == selector::name || a.selector == selector::uid || a.selector == selector::streams ||
        a.selector == selector::runningSomewhere)
        return true;
    for (const auto& c : o->info.customProperties) {
        if (c == a) return true;
    }
    return false;
}

// Only the device list, the default device, runningSomewhere and custom properties cost a round
// trip. Name, uid, streams and direction come from the last list and are as old as it is.
Result<PropertyValue> BusClient::getProperty(ObjectID id, const PropertyAddress& a) {
    if (id == systemObject) {
        if (a.selector == selector::devices) {
            auto r = listDevices();
            if (!r.ok()) {
                // Nobody serves: there are simply no devices.
                if (r.status == status::unavailable) return {status::ok, std::vector<uint32_t>{}};
                return {r.status, {}};
            }
            return {status::ok, std::vector<uint32_t>(r.value.begin(), r.value.end())};
        }
        if (a.selector == selector::defaultDevice) {
            auto r = call(wire::GetProperty{0, 0, a});
            if (!r.ok()) return {r.status, {}};
            auto* reply = std::get_if<wire::PropertyReply>(&r.value);
            if (!reply) return {status::illegalOperation, {}};
            if (reply->status != status::ok) return {reply->status, {}};
            auto* key = std::get_if<int64_t>(&reply->value);
            if (!key) return {status::illegalOperation, {}};
            if (*key == 0) return {status::ok, int64_t(0)};
            // Takes the lock by itself so that it can run again after listDevices, which needs
            // mutex_ too. A key that a fresh list does not know either is reported as 0.
            auto find = [&]() -> std::optional<ObjectID> {
                std::lock_guard lock(mutex_);
                auto it = byKey_.find(uint32_t(*key));
                if (it == byKey_.end()) return std::nullopt;
                return it->second;
            };
            auto local = find();
            if (!local) {
                listDevices();
                local = find();
            }
            return {status::ok, int64_t(local.value_or(0))};
        }
        return {status::unknownProperty, {}};
    }
    auto o = object(id);
    if (!o) return {status::badObject, {}};
    if (o->kind == Object::Kind::stream) {
        if (a.selector == selector::direction) return {status::ok, int64_t(o->stream.direction)};
        return {status::unknownProperty, {}};
    }
    if (a.selector == selector::name) return {status::ok, o->info.name};
    if (a.selector == selector::uid) return {status::ok, o->info.uid};
    if (a.selector == selector::streams) {
        std::vector<uint32_t> ids;
        std::lock_guard lock(mutex_);
        for (const auto& s : o->info.streams) ids.push_back(byKey_[s.key]);
        return {status::ok, ids};
    }
    if (!hasProperty(id, a)) return {status::unknownProperty, {}};
    auto r = call(wire::GetProperty{0, o->key, a});
    if (!r.ok()) return {r.status, {}};
    auto* reply = std::get_if<wire::PropertyReply>(&r.value);
    if (!reply) return {status::illegalOperation, {}};
    return {reply->status, reply->value};
}

Status BusClient::setProperty(ObjectID id, const PropertyAddress& a, const PropertyValue& value) {
    uint32_t key = 0;
    PropertyValue sent = value;
    if (id == systemObject) {
        if (a.selector != selector::defaultDevice) return status::unknownProperty;
        auto* local = std::get_if<int64_t>(&value);
        if (!local) return status::illegalOperation;
        // The value is converted to an id for the lookup, so its range is tested as well:
        // 4294967298 cut to 32 bits would read as 2.
        auto target = object(ObjectID(*local));
        if (*local < 0 || *local > int64_t(UINT32_MAX) || !target || target->kind != Object::Kind::device)
            return status::badObject;
        sent = int64_t(target->key);
    } else {
        auto o = object(id);
        if (!o) return status::badObject;
        if (!hasProperty(id, a)) return status::unknownProperty;
        key = o->key;
    }
    auto r = call(wire::SetProperty{0, key, a, sent});
    if (!r.ok()) return r.status;
    auto* reply = std::get_if<wire::StatusReply>(&r.value);
    return reply ? reply->status : status::illegalOperation;
}

Result<uint64_t> BusClient::addPropertyListener(ObjectID id, const PropertyAddress& a, std::shared_ptr<Queue> queue,
                                                std::function<void()> handler) {
    if (!handler) return {status::illegalOperation, 0};
    return addPropertyValueListener(id, a, std::move(queue),
                                    [handler = std::move(handler)](const PropertyValue&) { handler(); });
}

Result<uint64_t> BusClient::addPropertyValueListener(ObjectID id, const PropertyAddress& a,
                                                     std::shared_ptr<Queue> queue,
                                                     std::function<void(const PropertyValue&)> handler) {
    if (!queue || !handler) return {status::illegalOperation, 0};
    if (id != systemObject && !object(id)) return {status::badObject, 0};
    uint64_t token;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        // Stored under the local id, so a listener on a device or stream no longer matches once a
        // reconnect has given that object a new id.
        listeners_[token] = Listener{id, a, std::move(queue), std::move(handler)};
    }
    // The listener is stored first, so that the notice fired by a new connection reaches it, and
    // scheduleReconnect, which needs a listener, does not return early.
    if (id == systemObject && ensureConnected() != status::ok) scheduleReconnect();
    return {status::ok, token};
}

// Stops later notices only: a handler already posted or waiting in a read's batch holds its own
// copy and may still run.
Status BusClient::removePropertyListener(uint64_t token) {
    std::lock_guard lock(mutex_);
    return listeners_.erase(token) ? status::ok : status::illegalOperation;
}

void BusClient::fire(ObjectID object, uint32_t selectorCode, const PropertyValue& value) {
    std::vector<Listener> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, l] : listeners_) {
            if (l.object == object && l.address.selector == selectorCode) due.push_back(l);
        }
    }
    for (auto& l : due) {
        auto run = [handler = std::move(l.handler), value] { handler(value); };
        if (firedInRead) firedInRead->push_back({std::move(l.queue), std::move(run)});
        else l.queue->async(std::move(run));
    }
}

Result<BufferQueueRef> BusClient::copyBufferQueue(ObjectID stream) {
    auto o = object(stream);
    if (!o || o->kind != Object::Kind::stream) return {status::badStream, nullptr};
    std::lock_guard lock(mutex_);
    // One queue per stream: a second caller gets the same one, until it is dropped on disconnect
    // or when the stream goes from the list.
    auto& q = queues_[o->key];
    if (!q) {
        if (o->stream.direction == Direction::sink) {
            // The client owns the queue and the queue owns this sender, so a strong reference
            // would keep both alive for good. The session makes the sender refuse once the
            // connection is replaced.
            std::weak_ptr<BusClient> weak = weak_from_this();
            const uint64_t session = session_;
            const uint32_t key = o->key;
            q = std::make_shared<BufferQueue>(Direction::sink, o->stream.queueSize,
                                              [weak, session, key](const SampleBuffer& s) {
                                                  auto self = weak.lock();
                                                  return self && self->sendSinkFrame(session, key, s);
                                              });
        } else {
            q = std::make_shared<BufferQueue>(Direction::source, sourceQueueCapacity);
        }
    }
    return {status::ok, q};
}

bool BusClient::sendSinkFrame(uint64_t session, uint32_t streamKey, const SampleBuffer& sample) {
    if (!sample.image || sample.image->fd() < 0) return false;  // private memory cannot cross
    wire::Frame f;
    {
        std::lock_guard lock(mutex_);
        if (session != session_ || !connected_ || !started_.contains(streamKey)) return false;
        // Filled in before sending because the Release can arrive on the io queue before
        // sendPacket returns. The sequence number is spent even when the send fails, so a dropped
        // frame leaves a gap.
        f.bufferID = nextBufferID_++;
        f.sequence = sinkSequence_++;
        // Kept until the provider lets go, so a pool never reuses it early.
        lent_[f.bufferID] = sample.image;
    }
    f.stream = streamKey;
    f.timing = sample.timing;
    f.meta = wire::FrameMeta{uint32_t(sample.image->format()), sample.image->width(), sample.image->height(),
                             sample.image->bytesPerRow()};
    // Does not wait: with a full socket the frame is dropped, the loan ended, and enqueue gives
    // its slot back.
    if (sendPacket(wire::encode(f), sample.image->fd(), false)) return true;
    std::lock_guard lock(mutex_);
    lent_.erase(f.bufferID);
    return false;
}

Status BusClient::startStream(ObjectID device, ObjectID stream) {
    auto s = object(stream);
    if (!s || s->kind != Object::Kind::stream || s->device != device) return status::badStream;
    auto r = call(wire::StartStream{0, s->key});
    if (!r.ok()) return r.status;
    auto* reply = std::get_if<wire::StatusReply>(&r.value);
    if (!reply) return status::illegalOperation;
    // Marked only after the provider agreed; until then sendSinkFrame refuses the stream's frames.
    if (reply->status == status::ok) {
        std::lock_guard lock(mutex_);
        started_.insert(s->key);
    }
    return reply->status;
}

Status BusClient::stopStream(ObjectID device, ObjectID stream) {
    auto s = object(stream);
    if (!s || s->kind != Object::Kind::stream || s->device != device) return status::badStream;
    {
        // Unmarked before asking, so no new frame gets past the check in sendSinkFrame while the
        // stop is under way, and it stays unmarked even if the call fails.
        std::lock_guard lock(mutex_);
        started_.erase(s->key);
    }
    auto r = call(wire::StopStream{0, s->key});
    if (!r.ok()) return r.status;
    auto* reply = std::get_if<wire::StatusReply>(&r.value);
    return reply ? reply->status : status::illegalOperation;
}

}  // namespace mirola::mediaio
