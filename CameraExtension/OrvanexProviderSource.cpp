/*
 * Builds the provider and one device source per spec, adds each source's device to it, and answers
 * the manufacturer property. The provider is made first because devices are added to it, and it
 * refers back to this object only weakly, so the caller must keep the returned pointer.
 */
#include "CameraExtension/OrvanexProviderSource.h"

#include "Platform/Log/Log.h"

namespace mirola {

using namespace mediaio;

std::shared_ptr<OrvanexProviderSource> OrvanexProviderSource::make(const std::vector<CameraDeviceSpec>& specs,
                                                                   const DeviceSourceSettings& settings) {
    auto self = std::make_shared<OrvanexProviderSource>(Pass{});
    self->provider_ = Provider::make(std::weak_ptr<ProviderSource>(self), settings.queue);
    for (const auto& spec : specs) {
        auto source = OrvanexDeviceSource::make(spec, settings);
        // Kept even if adding fails below, so the list stays parallel to specs; the device itself
        // holds its source only weakly.
        self->deviceSources_.push_back(source);
        // A camera that cannot be added leaves the other one working.
        if (Status st = self->provider_->addDevice(source->device()); st != status::ok)
            log::error("addDevice failed: status " + std::to_string(st));
    }
    return self;
}

PropertyNames OrvanexProviderSource::availableProperties() { return {std::string(property::providerManufacturer)}; }

PropertyStates OrvanexProviderSource::providerProperties(const PropertyNames& names) {
    PropertyStates out;
    const std::string manufacturer(property::providerManufacturer);
    if (names.contains(manufacturer)) out[manufacturer] = PropertyState{std::string("Mirola"), true};
    return out;
}

}  // namespace mirola
