#pragma once
// Frames written to a v4l2loopback device, so programs that read cameras
// through V4L2 see one. The kernel calls go through VideoDeviceIO, so a fake
// device stands in where no loopback module is loaded.
//
// The writer negotiates the first format the device takes at the camera's
// size (UYVY, YUYV, then 32-bit BGRA), and tells how many programs read:
// from the module's client-usage event where it has one (0.13 and later),
// else from the processes that hold the device open.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

// A watch on the video device nodes; dropping it ends the watch.
class VideoDeviceWatch {
public:
    virtual ~VideoDeviceWatch() = default;
};

class VideoDeviceIO {
public:
    virtual ~VideoDeviceIO() = default;
    // A descriptor (close-on-exec, non-blocking), or -errno.
    virtual int open(const std::string& path) = 0;
    // 0, or -errno.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // The bytes written, or -errno.
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    virtual void close(int fd) = 0;
    // The video device nodes ("/dev/video0" ...).
    virtual std::vector<std::string> devices() = 0;
    // Processes other than this one holding the device open.
    virtual int openersOtherThanUs(const std::string& path) = 0;
    // onChange runs on `queue` whenever a video device node came, went or
    // changed (a module loaded or unloaded, udev setting its rights). None
    // when the nodes cannot be watched.
    virtual std::unique_ptr<VideoDeviceWatch> watchDevices(const std::shared_ptr<SerialQueue>& queue, Task onChange) = 0;

    // The kernel's.
    static std::shared_ptr<VideoDeviceIO> system();
};

// The formats the writer offers, best first; fourcc as V4L2 spells them.
enum class LoopbackFormat : uint32_t {
    uyvy = 0x59565955,   // 'UYVY': Cb Y0 Cr Y1, what the camera's converter makes
    yuyv = 0x56595559,   // 'YUYV': Y0 Cb Y1 Cr
    bgra = 0x34325241,   // 'AR24': B G R A in memory
    bgrx = 0x34524742,   // 'BGR4': B G R x in memory (older name of the same layout)
};
const char* describe(LoopbackFormat format);

class LoopbackWriter {
public:
    // The v4l2loopback output device whose card label contains `label`
    // (loaded with card_label="Mirola Camera"); none when there is none.
    static std::optional<std::string> find(VideoDeviceIO& io, const std::string& label);
    // What one node is: the labelled loopback output, something else, or
    // not known (it cannot be opened, perhaps not yet: udev may still be
    // setting its rights).
    enum class Probe { labelled, other, unknown };
    static Probe probe(VideoDeviceIO& io, const std::string& path, const std::string& label);

    // Opens the device and sets the first format it takes at width x height
    // at 30 frames per second. None, with the reason in *why, when nothing fits.
    static std::unique_ptr<LoopbackWriter> open(std::shared_ptr<VideoDeviceIO> io, const std::string& path,
                                                int width, int height, std::string* why);
    ~LoopbackWriter();
    LoopbackWriter(const LoopbackWriter&) = delete;
    LoopbackWriter& operator=(const LoopbackWriter&) = delete;

    LoopbackFormat format() const { return format_; }
    size_t frameBytes() const { return frameBytes_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    bool hasUsageEvents() const { return usageEvent_ != 0; }
    const std::string& path() const { return path_; }

    // One frame in the negotiated format (UYVY frames may be given for a
    // YUYV device: the bytes are swapped on the way). False when the device
    // refused the write.
    bool write(const uint8_t* data, size_t bytesPerRow, LoopbackFormat given);
    // A write found the device gone (its module unloaded under us).
    bool gone() const { return gone_; }
    // Programs reading now.
    int readers();

private:
    LoopbackWriter() = default;
    bool written(ssize_t result);

    std::shared_ptr<VideoDeviceIO> io_;
    std::string path_;
    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
    LoopbackFormat format_ = LoopbackFormat::uyvy;
    size_t bytesPerRow_ = 0;
    size_t frameBytes_ = 0;
    uint32_t usageEvent_ = 0;  // the event type subscribed to; 0 without
    int readers_ = 0;
    std::atomic<bool> gone_{false};
    std::vector<uint8_t> scratch_;
};

}  // namespace mirola
