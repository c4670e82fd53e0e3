#pragma once
// The readers of a provider's source stream inside the provider's own process
// (a PipeWire node, a loopback video device): to the provider each reader is
// one more streaming client, admitted and counted like a camera-bus client,
// so each counts as a watcher. Frames come once, whatever the count, to
// `onFrame` on the client's own queue,
// latest first: a frame that arrives while the previous one is still being
// handled replaces any frame that waits, so a slow reader never holds up
// the provider.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/Provider.h"

namespace mirola::mediaio {

class LocalStreamClient final : public detail::Peer, public std::enable_shared_from_this<LocalStreamClient> {
    struct Pass {};

public:
    using FrameFn = std::function<void(const SampleBuffer&)>;

    static std::shared_ptr<LocalStreamClient> create(std::shared_ptr<Provider> provider, std::shared_ptr<Stream> stream,
                                                     ClientIdentity identity, FrameFn onFrame);
    LocalStreamClient(Pass, std::shared_ptr<Provider> provider, std::shared_ptr<Stream> stream,
                      ClientIdentity identity, FrameFn onFrame);

    // As many streaming clients as there are readers now. Works on the
    // provider's client queue and may be called from any thread; calls take
    // effect in their order.
    void setReaders(size_t readers);
    void start() { setReaders(1); }
    void stop() { setReaders(0); }
    // Stops, and returns once no frame is being handled; none comes after.
    void close();
    bool streaming() const;
    // The streaming clients it holds now.
    size_t readers() const;
    uint64_t framesHandled() const;

    // detail::Peer (any thread)
    void deliverSourceFrame(uint32_t streamKey, const SampleBuffer& sample, uint64_t sequence) override;
    void sinkBufferTaken(uint32_t) override {}
    void propertiesChanged(uint32_t, const std::vector<PropertyAddress>&, const std::vector<PropertyValue>&) override {}
    void devicesChanged() override {}

private:
    void setReadersOnProviderQueue(size_t readers);
    void drain();

    const std::shared_ptr<Provider> provider_;
    const std::shared_ptr<Stream> stream_;
    const ClientIdentity identity_;
    const FrameFn onFrame_;
    const std::shared_ptr<SerialQueue> delivery_;
    mutable std::mutex mutex_;
    std::vector<std::string> clientIDs_;  // one per reader
    std::optional<SampleBuffer> waiting_;
    bool draining_ = false;
    bool closed_ = false;
    uint64_t handled_ = 0;
    uint64_t nextID_ = 1;
};

}  // namespace mirola::mediaio
