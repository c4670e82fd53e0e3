#pragma once
// The camera extension's provider: the two contract cameras, made in the
// contract's order, on the one work queue that every source call, timer and
// job of the extension runs on.
#include <memory>
#include <vector>

#include "CameraExtension/OrvanexDeviceSource.h"
#include "Platform/MediaIO/Provider.h"

namespace mirola {

class OrvanexProviderSource final : public mediaio::ProviderSource,
                                    public std::enable_shared_from_this<OrvanexProviderSource> {
    struct Pass {};

public:
    // settings.queue is the provider's client queue.
    static std::shared_ptr<OrvanexProviderSource> make(const std::vector<CameraDeviceSpec>& specs,
                                                       const DeviceSourceSettings& settings);
    explicit OrvanexProviderSource(Pass) {}

    const std::shared_ptr<mediaio::Provider>& provider() const { return provider_; }
    const std::vector<std::shared_ptr<OrvanexDeviceSource>>& deviceSources() const { return deviceSources_; }

    mediaio::PropertyNames availableProperties() override;
    mediaio::PropertyStates providerProperties(const mediaio::PropertyNames& names) override;
    mediaio::Status setProviderProperties(const mediaio::PropertyStates&) override { return mediaio::status::ok; }
    mediaio::Status connect(const mediaio::ClientIdentity&) override { return mediaio::status::ok; }
    void disconnect(const mediaio::ClientIdentity&) override {}

private:
    std::shared_ptr<mediaio::Provider> provider_;
    std::vector<std::shared_ptr<OrvanexDeviceSource>> deviceSources_;
};

}  // namespace mirola
