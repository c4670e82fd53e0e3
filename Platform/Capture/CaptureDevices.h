#pragma once
// The computer's own cameras: listing them, opening one, choosing its mode
// and taking its pictures. V4L2 on this system; an in-memory fake for tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

// Four-character codes as V4L2 writes them (first letter in the low byte).
constexpr uint32_t captureFourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
           (uint32_t(uint8_t(d)) << 24);
}
inline constexpr uint32_t fourccYUYV = captureFourCC('Y', 'U', 'Y', 'V');
inline constexpr uint32_t fourccNV12 = captureFourCC('N', 'V', '1', '2');
inline constexpr uint32_t fourccMJPEG = captureFourCC('M', 'J', 'P', 'G');

// Where a camera sits: part of the computer, plugged in, or fed by software.
enum class CaptureBus { builtIn, external, software, other };

struct CaptureDeviceInfo {
    std::string uniqueID;  // stable while the camera stays on the same port
    std::string name;      // the driver's card name
    std::string modelID;   // "usb:VVVV:PPPP", else the driver's name
    std::string driver;
    std::string node;      // "/dev/videoN"
    CaptureBus bus = CaptureBus::other;
    bool operator==(const CaptureDeviceInfo&) const = default;
};

struct CaptureMode {
    uint32_t fourcc = 0;
    int64_t width = 0;
    int64_t height = 0;
    double minFPS = 0;
    double maxFPS = 0;
    bool operator==(const CaptureMode&) const = default;
};

// How opening or starting a camera ended. denied: the node's permissions
// refuse us; busy: another program streams from it; gone: unplugged.
enum class CaptureError { none, denied, busy, gone, failed };
std::string_view rawValue(CaptureError error);

// One picture as the camera delivered it; the bytes are valid only inside
// the read callback.
struct CaptureFrame {
    uint32_t fourcc = 0;
    int64_t width = 0;
    int64_t height = 0;
    size_t bytesPerLine = 0;
    std::span<const uint8_t> bytes;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Modes in a format we can take (YUYV, NV12, MJPEG), in the device's order.
    virtual std::vector<CaptureMode> modes() = 0;
    // Sets the mode (and the frame rate when given; a refused rate keeps the
    // device's), then starts streaming.
    virtual CaptureError start(const CaptureMode& mode, std::optional<double> fps) = 0;
    // Readable while a picture waits; -1 before start.
    virtual int fd() const = 0;
    enum class Read { frame, none, failed };
    // The next picture, handed to `use`; none when nothing waits, failed when
    // the device broke down (unplugged).
    virtual Read read(const std::function<void(const CaptureFrame&)>& use) = 0;
};

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // The capture devices present now.
    virtual std::vector<CaptureDeviceInfo> devices() = 0;
    struct Opened {
        CaptureError error = CaptureError::failed;
        std::unique_ptr<CaptureStream> stream;
    };
    virtual Opened open(const std::string& uniqueID) = 0;
};

}  // namespace mirola
