#include "CameraCore/Mic/Hub/MicSocket.h"

#include <errno.h>

#include <algorithm>

#include "Platform/Net/Address.h"
#include "Platform/Net/UdpSocket.h"

namespace mirola {

std::string MicSocket::Failure::text() const {
    return std::string(kind == Kind::bind ? "bind(" : "socket(") + std::to_string(error) + ")";
}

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
    const int fd = socket->fd();
    auto self = std::make_shared<MicSocket>(Pass{}, socket, options, std::move(receive));
    // The cancel handler owns the last reference that matters: the descriptor
    // closes on the queue once no read can still be running.
    auto keep = std::make_shared<std::shared_ptr<net::UdpSocket>>(std::move(socket));
    self->source_ = FdSource::create(
        std::move(queue), fd, FdSource::Kind::read,
        [weak = std::weak_ptr<MicSocket>(self)] {
            if (auto s = weak.lock()) s->drain();
        },
        [keep] { keep->reset(); });
    if (!self->source_) return Failure{Failure::Kind::socket, EBADF};
    return self;
}

MicSocket::MicSocket(Pass, std::shared_ptr<net::UdpSocket> socket, const Options& options, Receive receive)
    : port_(socket->port()),
      dualStack_(socket->dualStack()),
      receive_(std::move(receive)),
      buffer_(static_cast<size_t>(std::max(1, options.maxDatagramBytes))),
      socket_(std::move(socket)),
      lastFlow_(options.flowsAfter) {}

MicSocket::~MicSocket() { cancel(); }

void MicSocket::setOnFailure(std::function<void(int)> onFailure) {
    std::lock_guard lock(lock_);
    onFailure_ = std::move(onFailure);
}

void MicSocket::cancel() {
    std::shared_ptr<net::UdpSocket> dropped;
    {
        std::lock_guard lock(lock_);
        dropped = std::move(socket_);
    }
    if (source_) source_->cancel();
}

void MicSocket::forget(const std::string& sender) {
    std::lock_guard lock(lock_);
    flows_.erase(sender);
}

void MicSocket::drain() {
    for (int i = 0; i < drainLimit; ++i) {
        Datagram d;
        std::function<void(int)> failed;
        int error = 0;
        {
            std::lock_guard lock(lock_);
            if (!socket_) return;
            net::UdpSocket::Received r = socket_->receive(buffer_);
            if (r.status == net::UdpSocket::Status::wouldBlock) return;
            if (r.status == net::UdpSocket::Status::error) {
                if (r.error == EINTR || r.error == EAGAIN) return;
                // A port-unreachable report from an earlier send says nothing
                // about this socket.
                if (r.error == ECONNREFUSED) continue;
                failed = onFailure_;
                error = r.error;
            } else {
                if (r.size == 0 || r.host.empty()) continue;
                d.sender = senderText(r.host, r.port);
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
            if (failed) failed(error);
            return;
        }
        if (receive_) receive_(std::move(d));
    }
}

}  // namespace mirola
