#pragma once
// The camera device list as the link manager's cameras. Header only: the
// app, which links the camera library anyway, includes it; the microphone
// device library does not depend on the camera one.
#include "CameraCore/Camera/CameraHAL.h"
#include "CameraCore/Mic/Devices/LinkManager.h"

namespace mirola {

class LinkCamerasOnCameraHAL final : public LinkCameras {
public:
    explicit LinkCamerasOnCameraHAL(CameraHAL hal = CameraHAL()) : hal_(std::move(hal)) {}
    ~LinkCamerasOnCameraHAL() override {
        if (const auto& system = hal_.system())
            for (uint64_t token : tokens_) system->removePropertyListener(token);
    }

    std::vector<Camera> all() const override {
        std::vector<Camera> out;
        for (const auto& d : hal_.all()) out.push_back({d.id, d.name, d.uid});
        return out;
    }
    std::optional<Camera> phoneCamera() const override {
        if (auto d = hal_.phoneCamera()) return Camera{d->id, d->name, d->uid};
        return std::nullopt;
    }
    std::string defaultName() const override { return hal_.defaultName(); }
    bool setDefault(uint32_t id) const override { return hal_.setDefault(id); }
    // The bus tells of devices coming and going (and of its provider coming
    // back) and of the default camera changing.
    bool watch(std::shared_ptr<Queue> queue, std::function<void()> changed) const override {
        const auto& system = hal_.system();
        if (!system) return false;
        bool both = true;
        for (uint32_t selector : {mediaio::selector::devices, mediaio::selector::defaultDevice}) {
            auto added = system->addPropertyListener(mediaio::systemObject, mediaio::PropertyAddress{selector}, queue,
                                                     changed);
            if (added.ok()) tokens_.push_back(added.value);
            else both = false;
        }
        return both;
    }

private:
    CameraHAL hal_;
    mutable std::vector<uint64_t> tokens_;
};

}  // namespace mirola
