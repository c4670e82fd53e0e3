#pragma once
// The app's thin, stateless access to the camera devices on the camera bus:
// the list, a device by UID, the default camera, and the few device and
// stream properties the sinks and the watcher read. The virtual cameras are
// listed like any other camera; that is how the app finds them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/MediaIO/CameraSystem.h"

namespace mirola {

struct CameraDevice {
    uint32_t id = 0;  // bus object id
    std::string name;
    std::string uid;
    friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

class CameraHAL {
public:
    // The process's camera bus.
    CameraHAL();
    explicit CameraHAL(mediaio::CameraSystemRef system);

    const mediaio::CameraSystemRef& system() const { return system_; }

    // Every camera the bus lists, in its order; empty when the list cannot be
    // read. A name or UID that cannot be read is empty.
    std::vector<CameraDevice> all() const;
    // The first device whose UID equals uid, ignoring letter case.
    static std::optional<CameraDevice> camera(std::string_view uid, const std::vector<CameraDevice>& in);
    // 0 when it cannot be read.
    uint32_t defaultID() const;
    // "none" when no listed camera has the default id.
    std::string defaultName() const;
    bool setDefault(uint32_t id) const;
    // The phone's camera as this desktop has it: a phone shows no camera of
    // its own here, only the app's "Mirola Camera" (found by its UID).
    std::optional<CameraDevice> phoneCamera() const;

    // None when the object lacks the property (asked first, so nothing is
    // read in vain) or the read fails.
    std::optional<std::string> readString(uint32_t object, uint32_t selector) const;
    // The same for a property known to be there (one that was just reported
    // changed): read without asking first.
    std::optional<std::string> readKnownString(uint32_t object, uint32_t selector) const;
    std::optional<bool> isRunningSomewhere(uint32_t device) const;
    std::vector<uint32_t> streams(uint32_t device) const;
    std::optional<uint32_t> streamDirection(uint32_t stream) const;

private:
    std::optional<uint32_t> readUInt32(uint32_t object, uint32_t selector) const;
    mediaio::CameraSystemRef system_;
};

}  // namespace mirola
