/*
 * Finds a v4l2loopback output device by its card label, agrees on a pixel format with it, writes
 * video frames to it and reports how many programs are reading. Device access goes through a
 * VideoDeviceIO, whose system version turns failures into negative errno values. Opening a writer
 * fixes the format, row length and frame size that every later write relies on; frames whose
 * layout differs are rebuilt in a scratch buffer first. Reader counts come from the driver's usage
 * events when a subscription succeeds, otherwise from a scan of /proc. A separate inotify watch on
 * /dev reports when video nodes change.
 */
#include "Platform/VideoLoopback/LoopbackWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace mirola {

namespace {

// v4l2loopback's client-usage event: its own number since 0.13, the bare
// private start in older patched builds. The payload is the count of
// capture clients streaming.
constexpr uint32_t kUsageEvent = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;
constexpr uint32_t kUsageEventOld = V4L2_EVENT_PRIVATE_START;

// The enum values are handed to the driver as V4L2 pixel formats by a plain cast, so they must
// stay equal to the kernel's codes.
static_assert(uint32_t(LoopbackFormat::uyvy) == V4L2_PIX_FMT_UYVY && uint32_t(LoopbackFormat::yuyv) == V4L2_PIX_FMT_YUYV &&
              uint32_t(LoopbackFormat::bgra) == V4L2_PIX_FMT_ABGR32 && uint32_t(LoopbackFormat::bgrx) == V4L2_PIX_FMT_BGR32);

// In order of preference: open takes the first one the device accepts unchanged.
constexpr LoopbackFormat kOffered[] = {LoopbackFormat::uyvy, LoopbackFormat::yuyv, LoopbackFormat::bgra,
                                       LoopbackFormat::bgrx};

size_t bytesPerPixel(LoopbackFormat f) {
    return f == LoopbackFormat::uyvy || f == LoopbackFormat::yuyv ? 2 : 4;
}

// Reads a fixed-size capability field. strnlen stops at the field's end, so a field filled to its
// last byte needs no terminating zero.
std::string text(const __u8* bytes, size_t size) {
    const auto* c = reinterpret_cast<const char*>(bytes);
    return std::string(c, strnlen(c, size));
}

// Gives results as return values instead of through errno, so callers such as written and open can
// compare with -ENODEV or pass the negated value to strerror.
class SystemVideoDeviceIO final : public VideoDeviceIO {
public:
    int open(const std::string& path) override {
        // Non-blocking, so that taking an event from an empty queue, as readers does until it
        // fails, returns at once instead of waiting.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        return fd >= 0 ? fd : -errno;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        // Any success becomes 0; a positive result of the request itself is not passed on.
        return r < 0 ? -errno : 0;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        const ssize_t n = ::write(fd, data, size);
        return n >= 0 ? n : -errno;
    }
    void close(int fd) override { ::close(fd); }
    std::vector<std::string> devices() override {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("video", 0) == 0) out.push_back(e.path().string());
        }
        // Directory order is arbitrary, so sorting makes the search in find repeatable. The order
        // is that of text: video10 comes before video2.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Counts processes, not descriptors: the scan leaves a process at its first match, so one that
    // opened the device twice counts once. Devices are compared by device number, so a different
    // path to the same node also matches. A process whose fd folder cannot be opened adds nothing,
    // and a path that cannot be examined gives 0.
    int openersOtherThanUs(const std::string& path) override {
        struct stat device{};
        if (::stat(path.c_str(), &device) != 0) return 0;
        int count = 0;
        const std::string self = std::to_string(::getpid());
        std::error_code ec;
        for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string pid = proc.path().filename().string();
            if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
            std::error_code fdEc;
            for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
                struct stat st{};
                if (::stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }
    std::unique_ptr<VideoDeviceWatch> watchDevices(const std::shared_ptr<SerialQueue>& queue, Task onChange) override;
};

// The device folder, as the camera list watches it: a video node made,
// removed, renamed or given other rights.
class DevFolderWatch final : public VideoDeviceWatch {
public:
    static std::unique_ptr<VideoDeviceWatch> create(const std::shared_ptr<SerialQueue>& queue, Task onChange) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return nullptr;
        // IN_ATTRIB matters because a node can appear before its access rights are set; without
        // it, nobody would hear when the node becomes usable.
        if (::inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) <
            0) {
            ::close(fd);
            return nullptr;
        }
        // From here the source's last callback closes the descriptor, and the destructor sets that
        // off by cancelling the source. Only on the paths where no source came to exist must
        // create close it itself.
        auto source = FdSource::create(
            queue, fd, FdSource::Kind::read, [fd, onChange = std::move(onChange)] {
                // The queue is emptied before onChange runs, so a burst of events leads to one
                // call.
                if (drain(fd) && onChange) onChange();
            },
            [fd] { ::close(fd); });
        if (!source) {
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<DevFolderWatch> out(new DevFolderWatch());
        out->source_ = std::move(source);
        return out;
    }
    ~DevFolderWatch() override { source_->cancel(); }

private:
    DevFolderWatch() = default;
    // True when a video node changed (or events were lost).
    static bool drain(int fd) {
        bool changed = false;
        // Room for many events at once; a read fails if the buffer cannot hold even one event with
        // the longest file name.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The descriptor is non-blocking, so an emptied queue ends the loop here with an error
            // rather than a wait.
            if (n <= 0) break;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                // The name is padded with zero bytes up to len. Building the view from a C string
                // stops at the first of them, and events without a name have len 0.
                const std::string_view name(e->len ? e->name : "");
                if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) || name.starts_with("video")) changed = true;
                // Events vary in size: the next one starts after the header and the padded name.
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return changed;
    }
    std::shared_ptr<FdSource> source_;
};

std::unique_ptr<VideoDeviceWatch> SystemVideoDeviceIO::watchDevices(const std::shared_ptr<SerialQueue>& queue,
                                                                    Task onChange) {
    return DevFolderWatch::create(queue, std::move(onChange));
}

}  // namespace

std::shared_ptr<VideoDeviceIO> VideoDeviceIO::system() { return std::make_shared<SystemVideoDeviceIO>(); }

const char* describe(LoopbackFormat format) {
    switch (format) {
        case LoopbackFormat::uyvy: return "UYVY";
        case LoopbackFormat::yuyv: return "YUYV";
        case LoopbackFormat::bgra: return "AR24";
        case LoopbackFormat::bgrx: return "BGR4";
    }
    return "?";
}

// Opens the device only long enough to ask for its capabilities. Returns unknown when it could not
// be opened or asked, and other when it answered but is not a loopback output with the label
// somewhere in its card name.
LoopbackWriter::Probe LoopbackWriter::probe(VideoDeviceIO& io, const std::string& path, const std::string& label) {
    const int fd = io.open(path);
    if (fd < 0) return Probe::unknown;
    v4l2_capability cap{};
    const bool ok = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    io.close(fd);
    if (!ok) return Probe::unknown;
    // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this very node, while capabilities
    // covers the whole physical device.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (text(cap.driver, sizeof cap.driver) != "v4l2 loopback" ||
        text(cap.card, sizeof cap.card).find(label) == std::string::npos || !(caps & V4L2_CAP_VIDEO_OUTPUT))
        return Probe::other;
    return Probe::labelled;
}

// Returns the first match in the order of devices(); nodes that cannot be opened are passed over
// like those that do not match.
std::optional<std::string> LoopbackWriter::find(VideoDeviceIO& io, const std::string& label) {
    for (const auto& path : io.devices()) {
        if (probe(io, path, label) == Probe::labelled) return path;
    }
    return std::nullopt;
}

std::unique_ptr<LoopbackWriter> LoopbackWriter::open(std::shared_ptr<VideoDeviceIO> io, const std::string& path,
                                                     int width, int height, std::string* why) {
    std::string ignored;
    if (!why) why = &ignored;
    // UYVY and YUYV store pixels in pairs that share their colour values, so an odd width has no
    // whole number of pairs.
    if (width <= 0 || height <= 0 || (width % 2) != 0) {
        *why = "unusable size";
        return nullptr;
    }
    const int fd = io->open(path);
    if (fd < 0) {
        *why = path + ": " + std::strerror(-fd);
        return nullptr;
    }
    std::unique_ptr<LoopbackWriter> w(new LoopbackWriter());
    w->io_ = io;
    w->path_ = path;
    // The writer owns the descriptor from here on, so the failure return below closes it through
    // the destructor.
    w->fd_ = fd;
    w->width_ = width;
    w->height_ = height;

    bool negotiated = false;
    for (LoopbackFormat f : kOffered) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.width = uint32_t(width);
        fmt.fmt.pix.height = uint32_t(height);
        fmt.fmt.pix.pixelformat = uint32_t(f);
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        fmt.fmt.pix.bytesperline = uint32_t(size_t(width) * bytesPerPixel(f));
        fmt.fmt.pix.sizeimage = uint32_t(size_t(width) * bytesPerPixel(f) * size_t(height));
        fmt.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
        if (io->ioctl(fd, VIDIOC_S_FMT, &fmt) != 0) continue;
        // The device may answer with something else than asked: take only
        // what was asked, at the camera's own size.
        if (fmt.fmt.pix.pixelformat != uint32_t(f) || fmt.fmt.pix.width != uint32_t(width) ||
            fmt.fmt.pix.height != uint32_t(height))
            continue;
        const size_t minRow = size_t(width) * bytesPerPixel(f);
        w->format_ = f;
        // The driver may pad its rows, but a smaller or zero answer must not shrink them below the
        // pixels. At 640x480 UYVY a row needs 1280 bytes; if the driver answers 1344, rows are
        // 1344 apart and the frame is at least 645120 bytes.
        w->bytesPerRow_ = std::max<size_t>(fmt.fmt.pix.bytesperline, minRow);
        w->frameBytes_ = std::max<size_t>(fmt.fmt.pix.sizeimage, w->bytesPerRow_ * size_t(height));
        negotiated = true;
        break;
    }
    if (!negotiated) {
        *why = path + " takes none of UYVY, YUYV, AR24, BGR4 at " + std::to_string(width) + "x" + std::to_string(height);
        return nullptr;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, 30};
    (void)io->ioctl(fd, VIDIOC_S_PARM, &parm);  // a device without it keeps its own rate

    // The newer number is tried first and the loop stops at the first success. If neither is
    // accepted, usageEvent_ is not set here, and readers takes 0 to mean that it must scan
    // processes.
    for (uint32_t type : {kUsageEvent, kUsageEventOld}) {
        v4l2_event_subscription sub{};
        sub.type = type;
        // Asks for the present count at once, so readers need not wait for a client to come or go.
        sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
        if (io->ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0) {
            w->usageEvent_ = type;
            break;
        }
    }
    // Sized once for a whole device frame, so write can fill it without allocating.
    w->scratch_.resize(w->frameBytes_);
    return w;
}

LoopbackWriter::~LoopbackWriter() {
    if (fd_ >= 0 && io_) io_->close(fd_);
}

// Takes height_ rows of the negotiated width, bytesPerRow apart, so bytesPerRow must cover at
// least one row of pixels. A frame laid out exactly as the device wants goes out directly; others
// are copied row by row into scratch_. Returns false when the format cannot be matched or the
// device did not take the whole frame.
bool LoopbackWriter::write(const uint8_t* data, size_t bytesPerRow, LoopbackFormat given) {
    const bool swap = given == LoopbackFormat::uyvy && format_ == LoopbackFormat::yuyv;
    // BGRA may go to a BGRX device, as the bytes sit in the same places and the fourth is ignored
    // there. The reverse is refused, because that fourth byte would then be read as alpha.
    const bool same = given == format_ || (given == LoopbackFormat::bgra && format_ == LoopbackFormat::bgrx);
    if (!swap && !same) return false;
    const size_t row = size_t(width_) * bytesPerPixel(format_);
    if (!swap && bytesPerRow == bytesPerRow_ && frameBytes_ == bytesPerRow_ * size_t(height_))
        return written(io_->write(fd_, data, frameBytes_));
    uint8_t* out = scratch_.data();
    for (int y = 0; y < height_; ++y) {
        const uint8_t* in = data + size_t(y) * bytesPerRow;
        uint8_t* o = out + size_t(y) * bytesPerRow_;
        if (!swap) {
            std::memcpy(o, in, row);
            continue;
        }
        // Swaps each pair of bytes, turning U Y V Y into Y U Y V. Padding after the row is left
        // alone.
        for (size_t x = 0; x + 1 < row; x += 2) {
            o[x] = in[x + 1];
            o[x + 1] = in[x];
        }
    }
    return written(io_->write(fd_, scratch_.data(), frameBytes_));
}

// A short write counts as failure, since only a whole frame is of use. -ENODEV also sets gone_,
// which marks a vanished device apart from a single failed frame.
bool LoopbackWriter::written(ssize_t result) {
    if (result == -ENODEV) gone_ = true;
    return result == ssize_t(frameBytes_);
}

int LoopbackWriter::readers() {
    if (usageEvent_ == 0) return io_->openersOtherThanUs(path_);
    // Takes waiting events until none is left, so the newest count wins; with no new event the
    // count from an earlier call stands. The bound keeps one call finite even if events keep
    // coming.
    for (int i = 0; i < 64; ++i) {
        v4l2_event ev{};
        if (io_->ioctl(fd_, VIDIOC_DQEVENT, &ev) != 0) break;
        if (ev.type == usageEvent_) {
            uint32_t count = 0;
            // The payload is a plain byte array, so the count is copied out rather than read
            // through a cast pointer.
            std::memcpy(&count, ev.u.data, sizeof count);
            // The cap keeps an implausibly large count within the range of int.
            readers_ = int(std::min<uint32_t>(count, 1000));
        }
    }
    return readers_;
}

}  // namespace mirola
