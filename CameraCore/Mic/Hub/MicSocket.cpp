/*
 * Reads datagrams from a non-blocking UDP socket and gives each sender address a flow number that
 * rises with every new address. While watched, a read source on the queue calls drain() with the
 * stored receiver; unwatched, the owner calls drain() with a sink of its own. lock_ guards the
 * socket, source, buffer and flow table, and is released before a sink or failure handler runs, so
 * these may call back into the object. After cancel() the socket is gone and drain() returns at
 * once.
 */
#include "CameraCore/Mic/Hub/MicSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Net/Address.h"
#include "Platform/Net/UdpSocket.h"

namespace mirola {

std::string MicSocket::Failure::text() const {
    return std::string(kind == Kind::bind ? "bind(" : "socket(") + std::to_string(error) + ")";
}

// An IPv6 host has colons of its own, hence the brackets: "::1" and 5000 give "[::1]:5000". The
// text is also the key of flows_, so forget() must be given exactly this form.
std::string MicSocket::senderText(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

MicSocket::Opened MicSocket::open(const Options& options, std::shared_ptr<SerialQueue> queue, Receive receive) {
    net::UdpOptions udp;
    udp.port = options.port;
    udp.loopbackOnly = options.loopbackOnly;
    udp.receiveBufferBytes = receiveBufferBytes;
    udp.receiveBufferFallbackBytes = receiveBufferFallbackBytes;
    udp.arrivalTimes = true;
    net::UdpSocket::Opened opened = net::UdpSocket::open(udp);
    if (!opened.socket) {
        return Failure{opened.failedStep == net::UdpSocket::Step::bind ? Failure::Kind::bind : Failure::Kind::socket,
                       opened.error};
    }
    std::shared_ptr<net::UdpSocket> socket(std::move(opened.socket));
    auto self = std::make_shared<MicSocket>(Pass{}, std::move(socket), options, std::move(queue), std::move(receive));
    // Watching starts here and not in the constructor, because weak_from_this() yields nothing
    // until the shared pointer exists.
    if (!self->setWatched(true)) return Failure{Failure::Kind::socket, EBADF};
    return self;
}

// port_ and dualStack_ are declared before socket_ and so read the parameter before it is moved
// away. The buffer has at least one byte whatever the options say.
MicSocket::MicSocket(Pass, std::shared_ptr<net::UdpSocket> socket, const Options& options,
                     std::shared_ptr<SerialQueue> queue, Receive receive)
    : port_(socket->port()),
      dualStack_(socket->dualStack()),
      queue_(std::move(queue)),
      receive_(std::move(receive)),
      buffer_(static_cast<size_t>(std::max(1, options.maxDatagramBytes))),
      socket_(std::move(socket)),
      lastFlow_(options.flowsAfter) {}

MicSocket::~MicSocket() { cancel(); }

void MicSocket::setOnFailure(std::function<void(int)> onFailure) {
    std::lock_guard lock(lock_);
    onFailure_ = std::move(onFailure);
}

// Both members are emptied under the lock but let go outside it. A drain on another thread finds
// no socket at its next pass and stops; a second cancel() finds nothing left to do.
void MicSocket::cancel() {
    std::shared_ptr<net::UdpSocket> dropped;
    std::shared_ptr<FdSource> source;
    {
        std::lock_guard lock(lock_);
        dropped = std::move(socket_);
        source = std::move(source_);
    }
    if (source) source->cancel();
}

bool MicSocket::setWatched(bool watched) {
    // Declared before the lock guard and so destroyed after it: the old source is released once
    // the mutex is free.
    std::shared_ptr<FdSource> dropped;
    std::lock_guard lock(lock_);
    if (!watched) {
        dropped = std::move(source_);
        if (dropped) dropped->cancel();
        return true;
    }
    if (source_) return true;
    if (!socket_) return false;
    // Each watch reads through a descriptor of its own, closed on the queue
    // once that watch has ended: the one before may still be letting go of
    // its own there, and a descriptor cannot be watched twice at once.
    const int fd = ::fcntl(socket_->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    // The handler holds the socket weakly, since the socket owns the source and a strong pointer
    // would keep both alive for good.
    source_ = FdSource::create(
        queue_, fd, FdSource::Kind::read,
        [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->drain(s->receive_, drainLimit);
        },
        [fd] { ::close(fd); });
    if (!source_) {
        ::close(fd);
        return false;
    }
    return true;
}

void MicSocket::forget(const std::string& sender) {
    std::lock_guard lock(lock_);
    // The number is not reused: with lastFlow_ at 9, the sender comes back as 10.
    flows_.erase(sender);
}

int64_t MicSocket::drain(const Receive& sink, int limit, double dropBefore) {
    int64_t dropped = 0;
    // The limit counts reads, not deliveries: empty, stale and port-unreachable ones use up a pass
    // too, which bounds the time spent here.
    for (int i = 0; i < limit; ++i) {
        Datagram d;
        std::function<void(int)> failed;
        int error = 0;
        {
            std::lock_guard lock(lock_);
            // Checked anew on each pass, as the sink or another thread may have cancelled in
            // between.
            if (!socket_) return dropped;
            net::UdpSocket::Received r = socket_->receive(buffer_);
            if (r.status == net::UdpSocket::Status::wouldBlock) return dropped;
            if (r.status == net::UdpSocket::Status::error) {
                if (r.error == EINTR || r.error == EAGAIN) return dropped;
                // A port-unreachable report from an earlier send says nothing
                // about this socket.
                if (r.error == ECONNREFUSED) continue;
                failed = onFailure_;
                error = r.error;
            } else {
                if (r.size == 0 || r.host.empty()) continue;
                // Comes before the flow table and the copy, so a stale datagram costs neither a
                // number nor an allocation. An unknown arrival (0) is never taken for stale.
                if (r.arrival > 0 && r.arrival < dropBefore) {
                    ++dropped;
                    continue;
                }
                d.sender = senderText(r.host, r.port);
                // With lastFlow_ at 4, a new sender gets 5 and keeps it for later datagrams; the
                // next new one gets 6. lastFlow_ moves only when an entry was added.
                auto [it, added] = flows_.try_emplace(d.sender, lastFlow_ + 1);
                if (added) lastFlow_ = it->second;
                d.flow = it->second;
                d.data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(r.size));
                d.ip = r.ip();
                d.port = r.port;
                d.truncated = r.truncated;
                d.arrival = r.arrival;
            }
        }
        if (error != 0) {
            // Runs on a copy taken under the lock, with the lock released, so the handler may
            // cancel the socket.
            if (failed) failed(error);
            return dropped;
        }
        // The mutex is not recursive: a sink that ends in forget(), as for a refused sender, would
        // deadlock if it were still held.
        if (sink) sink(std::move(d));
    }
    return dropped;
}

}  // namespace mirola
