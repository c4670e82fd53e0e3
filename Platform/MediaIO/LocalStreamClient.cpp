#include "Platform/MediaIO/LocalStreamClient.h"

namespace mirola::mediaio {

std::shared_ptr<LocalStreamClient> LocalStreamClient::create(std::shared_ptr<Provider> provider,
                                                             std::shared_ptr<Stream> stream, ClientIdentity identity,
                                                             FrameFn onFrame) {
    return std::make_shared<LocalStreamClient>(Pass{}, std::move(provider), std::move(stream), std::move(identity),
                                               std::move(onFrame));
}

LocalStreamClient::LocalStreamClient(Pass, std::shared_ptr<Provider> provider, std::shared_ptr<Stream> stream,
                                     ClientIdentity identity, FrameFn onFrame)
    : provider_(std::move(provider)),
      stream_(std::move(stream)),
      identity_(std::move(identity)),
      onFrame_(std::move(onFrame)),
      delivery_(SerialQueue::create("mirola.local-client." + stream_->streamID())) {}

void LocalStreamClient::start() {
    std::weak_ptr<LocalStreamClient> weak = weak_from_this();
    provider_->clientQueue()->async([weak] {
        if (auto self = weak.lock()) self->startOnProviderQueue();
    });
}

void LocalStreamClient::stop() {
    std::weak_ptr<LocalStreamClient> weak = weak_from_this();
    provider_->clientQueue()->async([weak] {
        if (auto self = weak.lock()) self->stopOnProviderQueue();
    });
}

void LocalStreamClient::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiting_.reset();
    }
    stop();
    delivery_->sync([] {});
}

bool LocalStreamClient::streaming() const {
    std::lock_guard lock(mutex_);
    return clientID_.has_value();
}

uint64_t LocalStreamClient::framesHandled() const {
    std::lock_guard lock(mutex_);
    return handled_;
}

void LocalStreamClient::startOnProviderQueue() {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        if (clientID_) return;
        id = "local-" + std::to_string(identity_.pid) + "-" + stream_->streamID() + "-" + std::to_string(nextID_++);
    }
    auto source = stream_->source();
    if (!source) return;
    StreamClient client{id, identity_, std::nullopt};
    // The same admission and first-client start as for a bus client.
    if (!source->authorizedToStartStream(client)) return;
    if (stream_->streamingClients().empty() && source->startStream() != status::ok) return;
    if (stream_->addClient(client, shared_from_this()) != status::ok) return;
    std::lock_guard lock(mutex_);
    clientID_ = id;
}

void LocalStreamClient::stopOnProviderQueue() {
    std::optional<std::string> id;
    {
        std::lock_guard lock(mutex_);
        id.swap(clientID_);
        waiting_.reset();
    }
    if (!id || !stream_->removeClient(*id)) return;
    if (stream_->streamingClients().empty()) {
        if (auto source = stream_->source()) source->stopStream();
    }
}

void LocalStreamClient::deliverSourceFrame(uint32_t, const SampleBuffer& sample, uint64_t) {
    {
        std::lock_guard lock(mutex_);
        if (!clientID_ || closed_) return;
        waiting_ = sample;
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
