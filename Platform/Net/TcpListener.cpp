/*
 * Opens a listening TCP socket and hands its connections to a callback on a serial queue. open()
 * sets the socket up on the caller's thread and then posts the first acceptNext(); from there each
 * wait for readiness takes one connection and arms the next wait. Queued callbacks hold the
 * listener weakly, so dropping the last reference ends the loop. The atomic closed_ is what
 * close(), the destructor and the loop share across threads; the acceptor itself is closed on the
 * queue once accepting has begun.
 */
#include "Platform/Net/TcpListener.h"

#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "Platform/Net/CloseOnExec.h"

namespace mirola::net {

namespace {
// Asio reports errno values in its own category; callers compare them with
// std::errc, which needs the standard system category.
std::error_code plain(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) return {ec.value(), std::system_category()};
    return ec;
}

// Errors of one accept that leave the listener usable.
bool isTransient(const std::error_code& ec) {
    return ec == std::errc::connection_aborted || ec == std::errc::interrupted ||
           ec == std::errc::protocol_error || ec == std::errc::operation_would_block;
}
// Out of descriptors or memory: retry after a pause instead of spinning on a
// listen socket that stays readable.
bool isExhaustion(const std::error_code& ec) {
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}
// Either error can mean a host without IPv6: the family is unknown to the kernel, or the wildcard
// address cannot be bound.
bool noIPv6(const std::error_code& ec) {
    return ec == std::errc::address_family_not_supported || ec == std::errc::address_not_available;
}
constexpr double exhaustionPause = 0.1;
}  // namespace

TcpListener::Opened TcpListener::open(std::shared_ptr<SerialQueue> queue, const ListenOptions& options,
                                      AcceptHandler onAccept, FailureHandler onFailure) {
    auto listener = std::make_shared<TcpListener>(Pass{}, queue, std::move(onAccept), std::move(onFailure));
    auto& acceptor = listener->acceptor_;

    auto attempt = [&](const asio::ip::tcp::endpoint& endpoint, bool dual) -> Opened {
        asio::error_code ec;
        // A second attempt reuses the same acceptor, which a failed bind leaves open, and
        // assigning a new descriptor to an open acceptor fails.
        if (acceptor.is_open()) acceptor.close(ec);
        if (openCloseOnExec(acceptor, endpoint.protocol(), ec); ec) return {nullptr, plain(ec), Step::socket};
        if (dual) {
            // This must come before bind, since the kernel refuses to change it on a bound socket.
            if (acceptor.set_option(asio::ip::v6_only(false), ec); ec) return {nullptr, plain(ec), Step::option};
        }
        if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
            return {nullptr, plain(ec), Step::option};
        }
        if (acceptor.bind(endpoint, ec); ec) return {nullptr, plain(ec), Step::bind};
        if (acceptor.listen(options.backlog, ec); ec) return {nullptr, plain(ec), Step::listen};
        // Accepts run after readiness; a connection gone by then must not block.
        if (acceptor.non_blocking(true, ec); ec) return {nullptr, plain(ec), Step::option};
        // For port 0 the kernel picks the port, so the real one has to be read back from the
        // socket.
        auto local = acceptor.local_endpoint(ec);
        if (ec) return {nullptr, plain(ec), Step::bind};
        listener->port_ = local.port();
        listener->dualStack_ = dual;
        listener->protocol_ = endpoint.protocol();
        return {listener, {}, Step::none};
    };

    Opened result;
    if (options.loopbackOnly) {
        result = attempt({asio::ip::address_v4::loopback(), options.port}, false);
    } else {
        result = attempt({asio::ip::address_v6::any(), options.port}, true);
        // Only a missing IPv6 leads to the IPv4 attempt. A port already in use fails with another
        // error and goes back to the caller as it is.
        if (!result.listener && noIPv6(result.error) &&
            (result.failedStep == Step::socket || result.failedStep == Step::bind)) {
            result = attempt({asio::ip::address_v4::any(), options.port}, false);
        }
    }
    if (!result.listener) {
        asio::error_code ec;
        acceptor.close(ec);
        return result;
    }
    // The fields written by the attempt are complete before this task is posted, so the queue's
    // thread finds them set. The weak pointer lets a listener dropped before the task runs simply
    // go away.
    queue->async([weak = std::weak_ptr<TcpListener>(listener)] {
        if (auto self = weak.lock()) self->acceptNext();
    });
    return result;
}

TcpListener::TcpListener(Pass, std::shared_ptr<SerialQueue> queue, AcceptHandler onAccept, FailureHandler onFailure)
    : queue_(std::move(queue)), acceptor_(queue_->context()), onAccept_(std::move(onAccept)),
      onFailure_(std::move(onFailure)) {}

TcpListener::~TcpListener() {
    closed_ = true;
    if (queue_->isCurrent()) {
        asio::error_code ec;
        acceptor_.close(ec);
        return;
    }
    // Sockets are closed on their queue, never beside its thread.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor_));
    queue_->async([acceptor] {
        asio::error_code ec;
        acceptor->close(ec);
    });
}

void TcpListener::close() {
    // The exchange lets only the first caller through; later calls, and calls after a fatal accept
    // error, do nothing.
    if (closed_.exchange(true)) return;
    if (queue_->isCurrent()) {
        // At once, so an owner stopping on the queue leaves no work behind.
        asio::error_code ec;
        acceptor_.close(ec);
        return;
    }
    // The captured reference keeps the listener alive until its socket is closed.
    queue_->async([self = shared_from_this()] {
        asio::error_code ec;
        self->acceptor_.close(ec);
    });
}

// Arms a single wait; its callback calls this again unless the listener is closed or has failed
// for good. A close() made inside the accept handler therefore ends the loop at the check below.
void TcpListener::acceptNext() {
    if (closed_) return;
    // Waits for a connection and takes it with accept4, so it is close-on-exec
    // from its first moment (Asio's own accept sets no such flag).
    acceptor_.async_wait(
        asio::socket_base::wait_read, [weak = weak_from_this()](const asio::error_code& error) {
            std::error_code ec = plain(error);
            auto self = weak.lock();
            // Closing the acceptor completes a pending wait with operation_canceled, which is an
            // ordinary stop and not reported as a failure.
            if (!self || self->closed_ || ec == std::errc::operation_canceled) return;
            asio::ip::tcp::socket socket(self->queue_->context());
            if (!ec) {
                // The connection that woke the wait may be gone already. The non-blocking listen
                // socket then gives EAGAIN, which counts as transient and leads to a new wait.
                const int fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                asio::error_code assigned;
                if (fd < 0) {
                    ec = std::error_code(errno, std::system_category());
                } else if (socket.assign(self->protocol_, fd, assigned); assigned) {
                    ::close(fd);
                    ec = plain(assigned);
                }
            }
            if (!ec) {
                asio::error_code ignored;
                // A connection that refuses the option is still handed over.
                socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                if (self->onAccept_) self->onAccept_(std::move(socket));
                self->acceptNext();
            } else if (isTransient(ec)) {
                self->acceptNext();
            } else if (isExhaustion(ec)) {
                // The waiting connection keeps the socket readable, so an immediate wait would
                // return at once. After 0.1 s the loop tries again, unless the listener has gone
                // or closed by then.
                self->queue_->asyncAfter(exhaustionPause, [weak] {
                    if (auto again = weak.lock()) again->acceptNext();
                });
            } else {
                // Set before the handler runs, so a close() from inside it returns at once.
                self->closed_ = true;
                asio::error_code ignored;
                self->acceptor_.close(ignored);
                if (self->onFailure_) self->onFailure_(ec);
            }
        });
}

}  // namespace mirola::net
