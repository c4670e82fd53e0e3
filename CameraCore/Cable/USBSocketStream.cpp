#include "CameraCore/Cable/USBSocketStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace mirola {

struct USBSocketStream::Descriptor {
    explicit Descriptor(int f) : fd(f) {}

    void sourceMade() {
        std::lock_guard lock(mutex);
        ++sourcesToCancel;
    }
    // A source's cancel handler: the last one out closes the socket once the
    // stream is done with it.
    void sourceReleased() {
        std::lock_guard lock(mutex);
        --sourcesToCancel;
        closeIfFreeLocked();
    }
    void closeWhenFree() {
        std::lock_guard lock(mutex);
        streamDone = true;
        closeIfFreeLocked();
    }
    ~Descriptor() {
        if (!socketClosed && fd >= 0) ::close(fd);
    }

    std::mutex mutex;
    const int fd;
    int sourcesToCancel = 0;
    bool streamDone = false;
    bool socketClosed = false;

private:
    void closeIfFreeLocked() {
        if (streamDone && sourcesToCancel == 0 && !socketClosed) {
            socketClosed = true;
            if (fd >= 0) ::close(fd);
        }
    }
};

std::shared_ptr<USBSocketStream> USBSocketStream::create(int fd, std::shared_ptr<SerialQueue> queue,
                                                         size_t maxQueuedBytes) {
    return std::make_shared<USBSocketStream>(Pass{}, fd, std::move(queue), maxQueuedBytes);
}

USBSocketStream::USBSocketStream(Pass, int fd, std::shared_ptr<SerialQueue> queue, size_t maxQueuedBytes)
    : queue_(std::move(queue)), maxQueuedBytes_(maxQueuedBytes), descriptor_(std::make_shared<Descriptor>(fd)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    // Fails harmlessly on sockets that are not TCP (socket pairs in tests).
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

USBSocketStream::~USBSocketStream() {
    if (!closed_) tearDown();
}

void USBSocketStream::start() {
    if (closed_ || started_) return;
    started_ = true;
    readBuffer_.resize(readChunkBytes);
    std::weak_ptr<USBSocketStream> weak = weak_from_this();
    auto descriptor = descriptor_;
    readSource_ = FdSource::create(
        queue_, descriptor_->fd, FdSource::Kind::read,
        [weak] {
            if (auto self = weak.lock()) self->readable();
        },
        [descriptor] { descriptor->sourceReleased(); });
    if (!readSource_) {
        // Nothing to watch (the descriptor is not a live socket): report the
        // end on the next turn, not inside start().
        queue_->async([weak] {
            if (auto self = weak.lock(); self && !self->closed_) self->fail();
        });
        return;
    }
    descriptor_->sourceMade();
}

void USBSocketStream::readable() {
    if (closed_) return;
    ssize_t n = ::recv(descriptor_->fd, readBuffer_.data(), readBuffer_.size(), 0);
    if (n > 0) {
        // A copy: the handler may replace or clear itself while it runs.
        if (auto handler = onBytes_) handler(std::span<const uint8_t>(readBuffer_.data(), static_cast<size_t>(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    fail();
}

bool USBSocketStream::send(std::span<const uint8_t> bytes) {
    if (closed_) return false;
    if (!pending_.empty()) {
        if (queuedBytes_ + bytes.size() > maxQueuedBytes_) return false;
        pending_.emplace_back(bytes.begin(), bytes.end());
        queuedBytes_ += bytes.size();
        return true;
    }
    ptrdiff_t written = write(bytes, 0);
    if (written < 0) {
        fail();
        return false;
    }
    if (static_cast<size_t>(written) == bytes.size()) return true;
    // Only the unwritten tail is kept; the cap does not apply to this first
    // chunk, so one large message always gets through an idle stream.
    pending_.emplace_back(bytes.begin() + written, bytes.end());
    firstOffset_ = 0;
    queuedBytes_ = bytes.size() - static_cast<size_t>(written);
    armWrite();
    return !closed_;
}

ptrdiff_t USBSocketStream::write(std::span<const uint8_t> bytes, size_t offset) {
    size_t done = offset;
    while (done < bytes.size()) {
        ssize_t n = ::send(descriptor_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return -1;
    }
    return static_cast<ptrdiff_t>(done - offset);
}

void USBSocketStream::armWrite() {
    if (writeSource_ || closed_) return;
    // The queue's reactor watches a descriptor number once, and the read
    // source already holds this one: the write source watches a duplicate
    // of the same socket, closed by its own cancel handler.
    int dupFd = ::fcntl(descriptor_->fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) {
        fail();
        return;
    }
    std::weak_ptr<USBSocketStream> weak = weak_from_this();
    auto descriptor = descriptor_;
    writeSource_ = FdSource::create(
        queue_, dupFd, FdSource::Kind::write,
        [weak] {
            if (auto self = weak.lock()) self->writable();
        },
        [descriptor, dupFd] {
            ::close(dupFd);
            descriptor->sourceReleased();
        });
    if (!writeSource_) {
        ::close(dupFd);
        fail();
        return;
    }
    descriptor_->sourceMade();
}

void USBSocketStream::writable() {
    if (closed_) return;
    while (!pending_.empty()) {
        auto& chunk = pending_.front();
        ptrdiff_t written = write(chunk, firstOffset_);
        if (written < 0) {
            fail();
            return;
        }
        firstOffset_ += static_cast<size_t>(written);
        queuedBytes_ -= static_cast<size_t>(written);
        if (firstOffset_ < chunk.size()) return;  // the socket is full again
        pending_.pop_front();
        firstOffset_ = 0;
    }
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
}

void USBSocketStream::tearDown() {
    closed_ = true;
    pending_.clear();
    firstOffset_ = 0;
    queuedBytes_ = 0;
    if (readSource_) {
        readSource_->cancel();
        readSource_.reset();
    }
    if (writeSource_) {
        writeSource_->cancel();
        writeSource_.reset();
    }
    descriptor_->closeWhenFree();
}

void USBSocketStream::fail() {
    tearDown();
    if (auto handler = onClosed_) handler();
}

void USBSocketStream::close() {
    if (!closed_) tearDown();
}

}  // namespace mirola
