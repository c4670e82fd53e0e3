/*
 * Runs a small state machine around one listening socket. The public calls post to the queue,
 * where opening, accepting, closing and retrying happen; just the bound address is shared with
 * other threads, under the lock. Closing takes two steps: cancelling the source, then the cancel
 * handler closing the descriptor and reporting to socketClosed. No new socket is opened between
 * the two.
 */
#include "CameraCore/Phone/USBLoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mirola {

std::shared_ptr<USBLoopbackListener> USBLoopbackListener::create(uint16_t port, std::shared_ptr<SerialQueue> queue,
                                                                 double retryDelay) {
    // The listener must live in a shared_ptr, because shared_from_this and weak_from_this are used
    // throughout; the private Pass keeps others from building it directly.
    return std::make_shared<USBLoopbackListener>(Pass{}, port, std::move(queue), retryDelay);
}

USBLoopbackListener::USBLoopbackListener(Pass, uint16_t port, std::shared_ptr<SerialQueue> queue, double retryDelay)
    : port_(port), queue_(std::move(queue)), retryDelay_(retryDelay) {}

USBLoopbackListener::~USBLoopbackListener() {
    // The cancel handler still closes the socket; it holds the listener weakly.
    if (source_) source_->cancel();
    if (retry_) retry_->cancel();
}

void USBLoopbackListener::start() {
    queue_->async([self = shared_from_this()] {
        if (self->wanted_) return;
        self->wanted_ = true;
        self->open();
    });
}

void USBLoopbackListener::stop() {
    queue_->async([self = shared_from_this()] {
        // Cleared first, so neither a retry nor the end of a pending close opens the socket again.
        self->wanted_ = false;
        self->reopenOnceClosed_ = false;
        if (self->retry_) self->retry_->park();
        self->closeListener();
    });
}

void USBLoopbackListener::reopen() {
    queue_->async([self = shared_from_this()] {
        if (!self->wanted_) return;
        if (self->retry_) self->retry_->park();
        if (self->source_) {
            // Set before closing, so socketClosed finds the request. With no source, open runs
            // directly and itself waits for a close still under way.
            self->reopenOnceClosed_ = true;
            self->closeListener();
        } else {
            self->open();
        }
    });
}

std::optional<uint16_t> USBLoopbackListener::boundPort() const {
    std::lock_guard lock(lock_);
    if (!bound_) return std::nullopt;
    return bound_->port;
}

std::optional<std::string> USBLoopbackListener::boundAddress() const {
    std::lock_guard lock(lock_);
    if (!bound_) return std::nullopt;
    return bound_->address;
}

void USBLoopbackListener::open() {
    // A retry can fire after stop or after another open has succeeded; both end here.
    if (!wanted_ || source_) return;
    if (closing_) {
        // The old socket may still hold the port: open once it is gone.
        reopenOnceClosed_ = true;
        return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        scheduleRetry();
        return;
    }
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket must not block, because acceptAll calls accept until nothing is waiting and would
    // otherwise stall the queue.
    int flags = ::fcntl(fd, F_GETFL);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        scheduleRetry();
        return;
    }

    sockaddr_in actual{};
    socklen_t length = sizeof actual;
    char text[INET_ADDRSTRLEN] = {};
    std::optional<Bound> bound;
    // Asks the system for the real port, which matters when port_ is 0. If this fails the listener
    // still runs, but reports no address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &length) == 0 &&
        ::inet_ntop(AF_INET, &actual.sin_addr, text, sizeof text)) {
        bound = Bound{ntohs(actual.sin_port), text};
    }

    // The listener owns the source and the source its handlers, so a strong reference here would
    // keep all of them alive. The copied fd lets the cancel handler close the socket even after
    // the listener is gone.
    std::weak_ptr<USBLoopbackListener> weak = weak_from_this();
    source_ = FdSource::create(
        queue_, fd, FdSource::Kind::read,
        [weak, fd] {
            if (auto self = weak.lock()) self->acceptAll(fd);
        },
        [weak, fd] {
            ::close(fd);
            if (auto self = weak.lock()) self->socketClosed();
        });
    if (!source_) {
        ::close(fd);
        scheduleRetry();
        return;
    }
    std::lock_guard lock(lock_);
    bound_ = bound;
}

// Takes every waiting connection in one go. The accepted sockets are blocking ones, since accept4
// is not given SOCK_NONBLOCK.
void USBLoopbackListener::acceptAll(int fd) {
    while (true) {
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            // Never lose a connection silently: without an owner it is closed.
            if (auto handler = onAccept_) {
                // Calls a copy, so the handler may replace onAccept_ while it runs.
                handler(connection);
            } else {
                ::close(connection);
            }
            continue;
        }
        // These concern one call or one connection, not the listening socket.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Any other error, such as running out of descriptors, gives up this socket and tries a
        // new one after the delay instead of spinning here.
        closeListener();
        scheduleRetry();
        return;
    }
}

// May be called again while closed: closing_ stays set until the descriptor is closed, but the
// bound address disappears at once.
void USBLoopbackListener::closeListener() {
    if (source_) {
        source_->cancel();
        source_.reset();
        closing_ = true;
    }
    std::lock_guard lock(lock_);
    bound_.reset();
}

void USBLoopbackListener::socketClosed() {
    // Must be cleared before open, which would otherwise just note the request again.
    closing_ = false;
    if (reopenOnceClosed_) {
        reopenOnceClosed_ = false;
        open();
    }
}

void USBLoopbackListener::scheduleRetry() {
    // One timer is made at the first failure and used again for later ones.
    if (!retry_) {
        std::weak_ptr<USBLoopbackListener> weak = weak_from_this();
        retry_ = queue_->makeTimer([weak] {
            if (auto self = weak.lock()) self->open();
        });
    }
    retry_->schedule(retryDelay_);
}

}  // namespace mirola
