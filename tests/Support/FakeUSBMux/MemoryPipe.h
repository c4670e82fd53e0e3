#pragma once
// Two byte streams joined in memory on one queue, for cable tests whose time
// runs on a ManualQueue (a socket's read source cannot). Bytes and the close
// of one end reach the other end as queued work, as they would over a socket.
#include <memory>
#include <utility>
#include <vector>

#include "CameraCore/Cable/USBByteStream.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola::testing {

class MemoryEnd final : public USBByteStream, public std::enable_shared_from_this<MemoryEnd> {
public:
    explicit MemoryEnd(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    void setOnBytes(BytesHandler h) override { onBytes_ = std::move(h); }
    void setOnClosed(ClosedHandler h) override { onClosed_ = std::move(h); }
    void start() override {
        started_ = true;
        for (auto& b : early_) deliver(b);
        early_.clear();
    }
    bool send(std::span<const uint8_t> bytes) override {
        auto peer = peer_.lock();
        if (closed_ || !peer) return false;
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        std::weak_ptr<MemoryEnd> weak = peer;
        queue_->async([weak, copy = std::move(copy)] {
            if (auto p = weak.lock()) p->arrive(copy);
        });
        return true;
    }
    void close() override {
        if (closed_) return;
        closed_ = true;
        std::weak_ptr<MemoryEnd> weak = peer_;
        queue_->async([weak] {
            if (auto p = weak.lock()) p->peerClosed();
        });
    }
    bool isClosed() const { return closed_; }

    static std::pair<std::shared_ptr<MemoryEnd>, std::shared_ptr<MemoryEnd>> pair(std::shared_ptr<Queue> queue) {
        auto a = std::make_shared<MemoryEnd>(queue);
        auto b = std::make_shared<MemoryEnd>(queue);
        a->peer_ = b;
        b->peer_ = a;
        return {a, b};
    }

private:
    void arrive(const std::vector<uint8_t>& bytes) {
        if (closed_) return;
        if (!started_) {
            early_.push_back(bytes);
            return;
        }
        deliver(bytes);
    }
    void deliver(const std::vector<uint8_t>& bytes) {
        if (auto h = onBytes_) h(bytes);
    }
    void peerClosed() {
        if (closed_) return;
        closed_ = true;
        if (auto h = onClosed_) h();
    }

    const std::shared_ptr<Queue> queue_;
    std::weak_ptr<MemoryEnd> peer_;
    BytesHandler onBytes_;
    ClosedHandler onClosed_;
    std::vector<std::vector<uint8_t>> early_;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace mirola::testing
