#pragma once
// An in-memory camera system for tests: devices come and go, opening and
// starting answer what the test says, and pictures are pushed in by hand.
// A pushed picture makes the stream's descriptor (an eventfd) readable.
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Capture/CaptureDevices.h"

namespace mirola {

class FakeCaptureSystem final : public CaptureSystem, public std::enable_shared_from_this<FakeCaptureSystem> {
public:
    struct Camera {
        CaptureDeviceInfo info;
        std::vector<CaptureMode> modes;
        CaptureError openResult = CaptureError::none;
        CaptureError startResult = CaptureError::none;
    };
    struct Picture {
        CaptureMode mode;  // fourcc, width and height of the bytes
        size_t bytesPerLine = 0;
        std::vector<uint8_t> bytes;
    };

    static std::shared_ptr<FakeCaptureSystem> create();

    void setCameras(std::vector<Camera> cameras);
    void setOpenResult(const std::string& uniqueID, CaptureError error);
    void setStartResult(const std::string& uniqueID, CaptureError error);
    // Sent to the open stream of the camera; false when none streams.
    bool push(const std::string& uniqueID, Picture picture);
    // The open stream of the camera breaks (unplugged).
    void breakStream(const std::string& uniqueID);

    // What happened, for the test to look at.
    int opens(const std::string& uniqueID) const;
    std::optional<CaptureMode> started(const std::string& uniqueID) const;
    std::optional<double> startedFPS(const std::string& uniqueID) const;
    bool streaming(const std::string& uniqueID) const;

    std::vector<CaptureDeviceInfo> devices() override;
    Opened open(const std::string& uniqueID) override;

    struct StreamState;

private:
    mutable std::mutex lock_;
    std::vector<Camera> cameras_;
    std::map<std::string, int> opens_;
    std::map<std::string, std::weak_ptr<StreamState>> streams_;
    std::map<std::string, CaptureMode> started_;
    std::map<std::string, std::optional<double>> fps_;
};

}  // namespace mirola
