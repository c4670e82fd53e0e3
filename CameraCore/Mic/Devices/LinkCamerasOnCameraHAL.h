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

    std::vector<Camera> all() const override {
        std::vector<Camera> out;
        for (const auto& d : hal_.all()) out.push_back({d.id, d.name, d.uid});
        return out;
    }
    std::optional<Camera> iphoneCamera() const override {
        if (auto d = hal_.iphoneCamera(false)) return Camera{d->id, d->name, d->uid};
        return std::nullopt;
    }
    std::string defaultName() const override { return hal_.defaultName(); }
    bool setDefault(uint32_t id) const override { return hal_.setDefault(id); }

private:
    CameraHAL hal_;
};

}  // namespace mirola
