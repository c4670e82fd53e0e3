/*
 * Hands a stream's source frames to a callback inside the provider's own process. Readers are
 * added and removed on the provider's client queue, while the callback runs on a separate serial
 * queue, delivery_. Between the two sits a single slot, waiting_, which keeps just the newest
 * frame, so a slow callback skips frames instead of holding up the sender. mutex_ guards the state
 * both sides share and is not held during the callback.
 */
#include "Platform/MediaIO/LocalStreamClient.h"

namespace mirola::mediaio {

std::shared_ptr<LocalStreamClient> LocalStreamClient::create(std::shared_ptr<Provider> provider,
                                                             std::shared_ptr<Stream> stream, ClientIdentity identity,
                                                             FrameFn onFrame) {
    return std::make_shared<LocalStreamClient>(Pass{}, std::move(provider), std::move(stream), std::move(identity),
                                               std::move(onFrame));
}

// delivery_ is named from the member stream_ because the parameter has been moved from; stream_
// must therefore be declared before delivery_.
LocalStreamClient::LocalStreamClient(Pass, std::shared_ptr<Provider> provider, std::shared_ptr<Stream> stream,
                                     ClientIdentity identity, FrameFn onFrame)
    : provider_(std::move(provider)),
      stream_(std::move(stream)),
      identity_(std::move(identity)),
      onFrame_(std::move(onFrame)),
      delivery_(SerialQueue::create("mirola.local-client." + stream_->streamID())) {}

// Returns before the change is made. A queued request does not keep the client alive and does
// nothing once it is gone.
void LocalStreamClient::setReaders(size_t readers) {
    std::weak_ptr<LocalStreamClient> weak = weak_from_this();
    provider_->clientQueue()->async([weak, readers] {
        if (auto self = weak.lock()) self->setReadersOnProviderQueue(readers);
    });
}

void LocalStreamClient::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiting_.reset();
    }
    // Held here, not weakly: the owner may let go of this client as soon as
    // close() returns, and its readers must still leave the stream.
    provider_->clientQueue()->async([self = shared_from_this()] { self->setReadersOnProviderQueue(0); });
    // Waits out a drain() already running, so onFrame_ is not called after close() returns; a
    // drain queued later sees closed_ and stops.
    delivery_->sync([] {});
}

bool LocalStreamClient::streaming() const { return readers() > 0; }

size_t LocalStreamClient::readers() const {
    std::lock_guard lock(mutex_);
    return clientIDs_.size();
}

uint64_t LocalStreamClient::framesHandled() const {
    std::lock_guard lock(mutex_);
    return handled_;
}

// Adds readers up to the target, then removes any above it, newest first. A refusal ends the
// adding and keeps those already admitted: asked for 3 with the second refused, 1 remains.
void LocalStreamClient::setReadersOnProviderQueue(size_t readers) {
    auto source = stream_->source();
    for (;;) {
        std::string id;
        {
            std::lock_guard lock(mutex_);
            if (clientIDs_.size() >= readers) break;
            id = "local-" + std::to_string(identity_.pid) + "-" + stream_->streamID() + "-" + std::to_string(nextID_++);
        }
        if (!source) return;
        StreamClient client{id, identity_, std::nullopt};
        // The same admission and first-client start as for a bus client.
        if (!source->authorizedToStartStream(client)) return;
        if (stream_->streamingClients().empty() && source->startStream() != status::ok) return;
        if (stream_->addClient(client, shared_from_this()) != status::ok) return;
        std::lock_guard lock(mutex_);
        clientIDs_.push_back(id);
    }
    for (;;) {
        std::string id;
        {
            std::lock_guard lock(mutex_);
            if (clientIDs_.size() <= readers) return;
            id = std::move(clientIDs_.back());
            clientIDs_.pop_back();
            if (clientIDs_.empty()) waiting_.reset();
        }
        // An id the stream no longer had must not lead to stopping the source.
        if (!stream_->removeClient(id)) continue;
        if (stream_->streamingClients().empty() && source) source->stopStream();
    }
}

void LocalStreamClient::deliverSourceFrame(uint32_t, const SampleBuffer& sample, uint64_t) {
    {
        std::lock_guard lock(mutex_);
        if (clientIDs_.empty() || closed_) return;
        waiting_ = sample;
        // A drain already under way will pick up the new frame. If frames 2 and 3 arrive during
        // the callback for 1, 3 replaces 2.
        if (draining_) return;
        draining_ = true;
    }
    std::weak_ptr<LocalStreamClient> weak = weak_from_this();
    delivery_->async([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void LocalStreamClient::drain() {
    for (;;) {
        std::optional<SampleBuffer> next;
        {
            std::lock_guard lock(mutex_);
            next.swap(waiting_);
            if (!next || closed_) {
                // Cleared under the same lock that found the slot empty, so a frame arriving next
                // schedules a new drain and is not stranded.
                draining_ = false;
                return;
            }
        }
        if (onFrame_) onFrame_(*next);
        std::lock_guard lock(mutex_);
        ++handled_;
    }
}

}  // namespace mirola::mediaio
