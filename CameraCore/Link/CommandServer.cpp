/*
 * Accepts phone connections, reads one request head from each, has CommandRoutes decide the
 * outcome and writes back a single reply. Control runs from build() through accept() into a
 * Connection, whose parsed head goes to CommandServer::handle(), which either replies at once or
 * passes the work to the remote desk under a timer. The server owns its connections through a map,
 * while they point back weakly and remove themselves on close. The mutable state belongs to one
 * serial queue, so entry points hop onto it, and only the bound port is read without it. A failed
 * listener is dropped and rebuilt after a growing or reset delay chosen by the backoff.
 */
#include "CameraCore/Link/CommandServer.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <asio/write.hpp>

#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Link/RemoteControl.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/Address.h"
#include "Platform/Net/TcpListener.h"

namespace mirola {

namespace {

// Guards sharedSetup, which prepareShared() may write on one thread while the first shared() call
// takes it on another.
std::mutex sharedSetupLock;
std::optional<CommandServer::Setup> sharedSetup;

// The buffer starts zeroed and gethostname is offered one byte less than its size, so the text
// stays terminated even if a long name is cut. A failed call or an empty name gives "Mac".
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
    return name;
}

}  // namespace

// One phone's connection: reads one head, hands it to the server, sends one
// reply and closes a little later. Lives on the server's queue.
class CommandServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    // Phases only move forward. A bad head goes from reading straight to replied, and close() may
    // come from any phase. The waiting phase covers the time between a whole head and its answer.
    enum class Phase { reading, waiting, replied, closed };

    // The addresses are taken once here, while the socket is still open, and are reused for the
    // request. If the remote endpoint cannot be read, the port stays 0.
    Connection(std::weak_ptr<CommandServer> server, uint64_t id, asio::ip::tcp::socket socket)
        : server_(std::move(server)), id_(id), socket_(std::move(socket)) {
        asio::error_code ec;
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) remotePort_ = remote.port();
        remoteIP_ = net::remoteIP(socket_);
        localIP_ = net::localIP(socket_);
    }

    uint64_t id() const { return id_; }
    Phase phase() const { return phase_; }

    // Kept apart from the constructor because weak_from_this() and shared_from_this() work only
    // once a shared_ptr owns the object. The timers capture weak pointers, since the connection
    // owns them and a strong capture would form a cycle.
    void begin(const std::shared_ptr<SerialQueue>& queue, const Timing& timing) {
        queue_ = queue;
        closeAfterReply_ = timing.closeAfterReply;
        lifeTimer_ = queue->makeTimer([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
        // Scheduled once and not extended by traffic, so a phone that sends its head byte by byte
        // is still cut off when this time runs out.
        lifeTimer_->schedule(timing.connectionLife);
        readBuffer_.resize(maxHeadBytes);
        readNext();
    }

    // The desk is asked; a reply comes from its completion or from this timer.
    void awaitRemote(double seconds) {
        phase_ = Phase::waiting;
        remoteTimer_ = queue_->makeTimer([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->respond(200, RemoteState::failed(RemoteWords::computerNotReachable).json(), {});
        });
        remoteTimer_->schedule(seconds);
    }

    // At most one reply per connection; later ones are dropped.
    void respond(int status, std::string body, const CommandHeaders& headers) {
        // The desk's answer and the remote timer both end up here on the queue, so the first one
        // wins without a lock and the other returns at this check.
        if (phase_ == Phase::replied || phase_ == Phase::closed) return;
        phase_ = Phase::replied;
        if (remoteTimer_) remoteTimer_->cancel();
        // async_write does not copy its buffer, so the handler holds this shared string, and with
        // it the bytes, until the write has finished.
        auto bytes = std::make_shared<std::string>(
            HeartbeatReply::head(status, CommandRoutes::reason(status), body.size(), headers) + body);
        asio::async_write(socket_, asio::buffer(*bytes),
                          [self = shared_from_this(), bytes](const asio::error_code&, size_t) {
                              // Sent or failed alike: close a little later, so
                              // the phone reads the answer before the close.
                              if (self->phase_ == Phase::closed) return;
                              self->lingerTimer_ = self->queue_->makeTimer([weak = self->weak_from_this()] {
                                  if (auto me = weak.lock()) me->close();
                              });
                              self->lingerTimer_->schedule(self->closeAfterReply_);
                          });
    }

    // Repeated calls do nothing, and handlers that run afterwards see the closed phase and return.
    // Socket errors are ignored because the phone may already be gone.
    void close() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        for (auto* timer : {&lifeTimer_, &remoteTimer_, &lingerTimer_})
            if (*timer) (*timer)->cancel();
        asio::error_code ec;
        socket_.shutdown(asio::socket_base::shutdown_both, ec);
        socket_.close(ec);
        // Kept as the last step: forget() erases the map's reference, which can be the final one
        // unless the caller holds another. During the server's destruction the lock fails and the
        // map is left alone.
        if (auto server = server_.lock()) server->forget(id_);
    }

private:
    // The handler's strong reference keeps the connection alive while a read is outstanding. A new
    // read starts only after the previous one was handled, because they share readBuffer_.
    void readNext() {
        socket_.async_read_some(asio::buffer(readBuffer_.data(), readBuffer_.size()),
                                [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                                    self->onRead(ec, n);
                                });
    }

    void onRead(const asio::error_code& ec, size_t n) {
        if (phase_ == Phase::closed) return;
        if (phase_ != Phase::reading) {
            // A body or anything after the head is read and dropped, so the
            // close does not reset the answer away before the phone reads it.
            if (!ec) readNext();
            return;
        }
        // Bytes are appended before the error is looked at, so a head can arrive over several
        // reads and data delivered together with an error still reaches the parser.
        if (n > 0) head_.insert(head_.end(), readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
        HTTPHeadResult result = parser_.take(head_, maxHeadBytes);
        switch (result.kind) {
            case HTTPHeadResult::Kind::malformed:
            case HTTPHeadResult::Kind::tooLarge:
                head_ = {};
                respond(400, std::string(CommandRoutes::badRequest), {});
                break;
            case HTTPHeadResult::Kind::needMore:
                // The phone ended its side before a whole head: no answer.
                if (ec) {
                    close();
                    return;
                }
                break;
            case HTTPHeadResult::Kind::head: {
                head_ = {};
                // Set before the server is called, so bytes that follow the head are drained and
                // not parsed as a second request. respond() still accepts this phase, so the
                // answer may come within the call.
                phase_ = Phase::waiting;
                auto server = server_.lock();
                if (!server) {
                    close();
                    return;
                }
                server->handle(shared_from_this(), {std::move(result.head), remoteIP_, remotePort_, localIP_});
                break;
            }
        }
        // Reading goes on even after a reply, which is what lets onRead() drain a request body. It
        // stops on an error, including the phone ending its side, or once the connection is
        // closed.
        if (!ec && phase_ != Phase::closed) readNext();
    }

    // Weak because the server's map owns the connections; a strong pointer back would keep both
    // alive.
    const std::weak_ptr<CommandServer> server_;
    const uint64_t id_;
    asio::ip::tcp::socket socket_;
    std::shared_ptr<SerialQueue> queue_;
    std::string remoteIP_;
    std::string localIP_;
    uint16_t remotePort_ = 0;
    double closeAfterReply_ = 1.2;
    Phase phase_ = Phase::reading;
    HTTPHeadParser parser_;
    std::vector<uint8_t> head_;
    std::vector<uint8_t> readBuffer_;
    std::shared_ptr<TimerSource> lifeTimer_;
    std::shared_ptr<TimerSource> remoteTimer_;
    std::shared_ptr<TimerSource> lingerTimer_;
};

CommandServer& CommandServer::shared() {
    // Lives for the whole process, as its queue does; the holder is kept
    // too, so a leak check at exit sees it in use.
    static std::shared_ptr<CommandServer>* const server = [] {
        std::optional<Setup> prepared;
        {
            std::lock_guard lock(sharedSetupLock);
            prepared = std::move(sharedSetup);
        }
        auto made = create(prepared ? std::move(*prepared) : Setup{});
        return new std::shared_ptr<CommandServer>(std::move(made));
    }();
    return **server;
}

// Has effect only before the first shared() call, which takes the setup once. Of several earlier
// calls, the last one counts.
void CommandServer::prepareShared(Setup setup) {
    std::lock_guard lock(sharedSetupLock);
    sharedSetup = std::move(setup);
}

// Fills in whatever the setup leaves out. The desk must be settled first, because the default gate
// is taken from it.
std::shared_ptr<CommandServer> CommandServer::create(Setup setup) {
    if (!setup.desk) setup.desk = &PairingDesk::shared();
    if (!setup.gate) setup.gate = setup.desk->gate();
    if (!setup.services.macName) setup.services.macName = hostName;
    if (!setup.services.cameraClock) setup.services.cameraClock = clocks::camera();
    if (!setup.advert) setup.advert = ServiceAdvert::create({});
    return std::make_shared<CommandServer>(Pass{}, std::move(setup));
}

// Dereferences the desk and the gate without a check, so both must already be set, as create()
// ensures.
CommandServer::CommandServer(Pass, Setup setup)
    : desk_(*setup.desk),
      gate_(std::move(*setup.gate)),
      services_(std::move(setup.services)),
      advert_(std::move(setup.advert)),
      loopbackOnly_(setup.loopbackOnly),
      timing_(setup.timing),
      queue_(SerialQueue::create("orvanex.commands")) {}

CommandServer::~CommandServer() {
    // Sockets are closed on their own queue.
    auto stop = [this] {
        running_ = false;
        if (pendingRebuild_) pendingRebuild_->cancel();
        if (listener_) listener_->close();
        listener_.reset();
        auto connections = std::move(connections_);
        connections_.clear();
        for (auto& [id, c] : connections) c->close();
    };
    // The last reference may be dropped by a handler on the queue itself, in which case the
    // cleanup runs inline instead of waiting on that queue.
    if (queue_->isCurrent()) {
        stop();
    } else {
        queue_->sync(stop);
        SerialQueue::settle(queue_);
    }
}

const std::string& CommandServer::launchID() {
    static const std::string id = PairingStore::makeUUID();
    return id;
}

// The running_ check is made on the queue, so of two racing calls only the first builds a listener
// and sets the port. shutdown() clears the flag, so a start after it builds again with its own
// port. The call returns before the listener is up.
void CommandServer::start(uint16_t port) {
    queue_->async([weak = weak_from_this(), port] {
        auto self = weak.lock();
        if (!self || self->running_) return;
        self->running_ = true;
        self->port_ = port;
        self->build();
    });
}

void CommandServer::requestMount(std::string mount) {
    queue_->async([weak = weak_from_this(), mount = std::move(mount)] {
        auto self = weak.lock();
        if (!self) return;
        const uint64_t number = self->state_.requestMount(mount);
        // The number ties each expiry to its own request. With 5 s, a request at 0 s and another
        // at 3 s, the first expiry at 5 s leaves the newer mount, which lasts until 8 s.
        self->queue_->asyncAfter(self->timing_.mountExpiry, [weak, number, mount] {
            if (auto me = weak.lock()) me->state_.expireMount(number, mount);
        });
    });
}

void CommandServer::setCameraOff(std::set<std::string> ids) {
    // The new set replaces the old one whole. The lambda is mutable so that the captured set can
    // be moved, not copied, into the state.
    queue_->async([weak = weak_from_this(), ids = std::move(ids)]() mutable {
        if (auto self = weak.lock()) self->state_.camerasOff = std::move(ids);
    });
}

void CommandServer::shutdown() {
    queue_->sync([this] {
        running_ = false;
        // Makes accepts and failure reports still queued from the old listener stale, so they are
        // ignored even if the server is started again.
        ++listenerGeneration_;
        if (pendingRebuild_) pendingRebuild_->cancel();
        pendingRebuild_.reset();
        if (listener_) listener_->close();
        listener_.reset();
        boundPort_ = -1;
        advert_->withdraw();
        // The map is moved out first because each close() calls forget(), which would otherwise
        // erase entries from the map being walked.
        auto connections = std::move(connections_);
        connections_.clear();
        for (auto& [id, c] : connections) c->close();
    });
}

std::optional<uint16_t> CommandServer::boundPort() const {
    // Loaded once, so the test and the cast see the same value. The int is wider than a port
    // number, so -1 can mark "no listener" without clashing with a real port.
    const int port = boundPort_.load();
    if (port < 0) return std::nullopt;
    return static_cast<uint16_t>(port);
}

CommandState CommandServer::state() const {
    CommandState copy;
    queue_->sync([&] { copy = state_; });
    return copy;
}

void CommandServer::build() {
    // Both callbacks carry this number and act only while it is current. The first build takes 1,
    // a rebuild raises it to 2 and the next build takes 3, so a late report carrying 1 does
    // nothing.
    const uint64_t generation = ++listenerGeneration_;
    std::weak_ptr<CommandServer> weak = weak_from_this();
    auto opened = net::TcpListener::open(
        queue_, {port_, loopbackOnly_},
        [weak, generation](asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (self && self->running_ && generation == self->listenerGeneration_) self->accept(std::move(socket));
        },
        [weak, generation](std::error_code ec) {
            auto self = weak.lock();
            if (self && self->running_ && generation == self->listenerGeneration_) self->rebuild(ec.message());
        });
    if (!opened.listener) {
        rebuild(opened.error.message());
        return;
    }
    listener_ = std::move(opened.listener);
    backoff_.ready();
    // Read back from the listener because port_ may be 0. In that case a rebuild can land on a
    // different port, so the advert is published anew after each successful build.
    const uint16_t bound = listener_->port();
    boundPort_ = bound;
    log::info("Mirola command server on :" + std::to_string(bound));
    advert_->publish(bound, desk_.macID());
}

// Serves both a listener that failed while running and one that never opened. Cancelling the
// earlier timer leaves at most one retry pending.
void CommandServer::rebuild(const std::string& reason) {
    ++listenerGeneration_;  // reports of the listener being dropped are ignored
    if (listener_) listener_->close();
    listener_.reset();
    boundPort_ = -1;
    advert_->withdraw();
    const double delay = backoff_.nextDelay();
    log::info("Mirola command server stopped (" + reason + "), trying again in " + CommandRoutes::decimalText(delay) +
              " s");
    if (pendingRebuild_) pendingRebuild_->cancel();
    pendingRebuild_ = queue_->makeTimer([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        self->pendingRebuild_.reset();
        self->build();
    });
    pendingRebuild_->schedule(delay);
}

void CommandServer::accept(asio::ip::tcp::socket socket) {
    if (connections_.size() >= maxConnections) {
        // Identifiers only rise, so the smallest key is the oldest connection; the map is
        // unordered and has to be searched. With 64 open, one is closed, leaving 63 before the
        // newcomer is added.
        auto oldest = std::min_element(connections_.begin(), connections_.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
        if (oldest != connections_.end()) {
            // This copy keeps the connection alive while close() erases its map entry, which also
            // invalidates the iterator.
            auto victim = oldest->second;
            victim->close();
        }
    }
    const uint64_t id = nextConnectionID_++;
    auto connection = std::make_shared<Connection>(weak_from_this(), id, std::move(socket));
    connections_.emplace(id, connection);
    connection->begin(queue_, timing_);
}

void CommandServer::forget(uint64_t id) { connections_.erase(id); }

void CommandServer::handle(const std::shared_ptr<Connection>& connection, CommandRequest request) {
    // The context only borrows the server's members, which is enough because the routes finish
    // within this call. The remote path gets its own copies of route and query.
    CommandContext context{desk_, gate_, state_, services_, launchID()};
    CommandOutcome outcome = CommandRoutes::handle(request, context);
    if (auto* reply = std::get_if<CommandReply>(&outcome)) {
        connection->respond(reply->status, std::move(reply->body), reply->extraHeaders);
        return;
    }
    askRemote(connection, std::get<RemoteAsk>(std::move(outcome)));
}

void CommandServer::askRemote(const std::shared_ptr<Connection>& connection, RemoteAsk ask) {
    if (!services_.remote) {
        connection->respond(200, RemoteState::failed(RemoteWords::computerNotReachable).json(), {});
        return;
    }
    // Started before the desk is asked, so the time limit already runs however soon the answer
    // comes.
    connection->awaitRemote(timing_.remoteWait);
    std::weak_ptr<CommandServer> weakServer = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    services_.remote->answer(std::move(ask.route), std::move(ask.query),
                             [weakServer, weakConnection](std::string text) {
                                 auto server = weakServer.lock();
                                 if (!server) return;
                                 // The completion may arrive on any thread, so it returns to the
                                 // queue before touching the connection. An answer later than the
                                 // wait finds the connection replied or gone and is dropped.
                                 server->queue_->async([weakConnection, text = std::move(text)]() mutable {
                                     if (auto c = weakConnection.lock()) c->respond(200, std::move(text), {});
                                 });
                             });
}

}  // namespace mirola
