#pragma once
// A byte stream over a connected, non-blocking stream socket, driven by read
// and write sources on one serial queue, with a capped write queue so that a
// stalled peer cannot make memory grow without bound.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "CameraCore/Cable/USBByteStream.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class USBSocketStream final : public USBByteStream, public std::enable_shared_from_this<USBSocketStream> {
    struct Pass {};

public:
    static constexpr size_t readChunkBytes = 131072;
    // The cap the usbmuxd client gives every cable stream.
    static constexpr size_t cableQueueCap = 16777216;

    // Takes ownership of fd (closed exactly once, never while a source still
    // watches it). Sets it non-blocking and asks for TCP no-delay.
    static std::shared_ptr<USBSocketStream> create(int fd, std::shared_ptr<SerialQueue> queue,
                                                   size_t maxQueuedBytes = cableQueueCap);
    USBSocketStream(Pass, int fd, std::shared_ptr<SerialQueue> queue, size_t maxQueuedBytes);
    ~USBSocketStream() override;
    USBSocketStream(const USBSocketStream&) = delete;
    USBSocketStream& operator=(const USBSocketStream&) = delete;

    // On the queue.
    void setOnBytes(BytesHandler handler) override { onBytes_ = std::move(handler); }
    void setOnClosed(ClosedHandler handler) override { onClosed_ = std::move(handler); }
    void start() override;
    bool send(std::span<const uint8_t> bytes) override;
    void close() override;

    bool isClosed() const { return closed_; }
    size_t queuedBytes() const { return queuedBytes_; }

    // Owns the descriptor until the last source watching it has let go.
    struct Descriptor;

private:
    void readable();
    // Bytes written from offset on, or -1 on a failure other than EAGAIN.
    ptrdiff_t write(std::span<const uint8_t> bytes, size_t offset);
    void armWrite();
    void writable();
    void tearDown();
    void fail();  // tears down and reports the end

    const std::shared_ptr<SerialQueue> queue_;
    const size_t maxQueuedBytes_;
    const std::shared_ptr<Descriptor> descriptor_;
    BytesHandler onBytes_;
    ClosedHandler onClosed_;
    std::vector<uint8_t> readBuffer_;
    std::shared_ptr<FdSource> readSource_;
    std::shared_ptr<FdSource> writeSource_;
    std::deque<std::vector<uint8_t>> pending_;
    size_t firstOffset_ = 0;
    size_t queuedBytes_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace mirola
