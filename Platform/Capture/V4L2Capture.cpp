/*
 * Finds cameras through sysfs, asks each video node what it can do, and streams pictures from an
 * opened one through memory-mapped buffers. A listing is kept and reused until inotify tells of a
 * change in the device folder; a thread waits for the same events and rings the activity bell, so
 * pollers look again. Both the thread and a listing may read an event first, and a change counter
 * makes sure the thread learns of it either way. open knows only the ids found by the latest
 * listing, so devices has to run before it. watchLock_ guards the watch and the kept list, lock_
 * the probe cache and the id table.
 */
#include "Platform/Capture/V4L2Capture.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>

#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola {
namespace fs = std::filesystem;

std::string_view rawValue(CaptureError error) {
    switch (error) {
        case CaptureError::none: return "none";
        case CaptureError::denied: return "denied";
        case CaptureError::busy: return "busy";
        case CaptureError::gone: return "gone";
        case CaptureError::failed: return "failed";
    }
    return "failed";
}

namespace {

// A file that gives no text yields an empty string, which the listing code treats as "not known".
std::string readLine(const fs::path& file) {
    const std::string text = paths::readFile(file, 4096).value_or(std::string());
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// Repeats a call that a signal interrupted. For other failures errno is left as the driver set it,
// and callers read it straight afterwards.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

bool wanted(uint32_t fourcc) { return fourcc == fourccYUYV || fourcc == fourccNV12 || fourcc == fourccMJPEG; }

// The USB device directory above an interface, when the camera is on USB.
std::optional<fs::path> usbDevice(const fs::path& devicePath) {
    std::error_code ec;
    for (fs::path p = devicePath; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        // The nearest match wins, so a hub further up is not taken for the camera. From
        // ".../1-2/1-2:1.0" the interface has no idVendor, its parent "1-2" does.
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) return p;
        if (p.filename() == "devices") break;
    }
    return std::nullopt;
}

// Owns the descriptor from construction on. start sets the format, maps the buffers and queues
// them; read then lends out one buffer at a time.
class V4L2Stream final : public CaptureStream {
public:
    explicit V4L2Stream(int fd) : fd_(fd) {}
    ~V4L2Stream() override {
        if (streaming_) {
            // Streaming stops before the buffers are unmapped and the descriptor closed.
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (auto& b : buffers_)
            if (b.start != MAP_FAILED) ::munmap(b.start, b.length);
        ::close(fd_);
    }

    std::vector<CaptureMode> modes() override {
        std::vector<CaptureMode> out;
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc desc{};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // The driver refuses the first index past its last format, which ends the list. Sizes
            // and intervals are walked the same way.
            if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
            if (!wanted(desc.pixelformat)) continue;
            // The bound ends the loop even with a driver that never refuses an index.
            for (uint32_t s = 0; s < 256; ++s) {
                v4l2_frmsizeenum size{};
                size.index = s;
                size.pixel_format = desc.pixelformat;
                if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
                int64_t w = 0, h = 0;
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    w = size.discrete.width;
                    h = size.discrete.height;
                } else {
                    // A range of sizes becomes one mode, its largest. The driver describes the
                    // range in a single entry, hence the break below.
                    w = size.stepwise.max_width;
                    h = size.stepwise.max_height;
                }
                auto [lo, hi] = rates(desc.pixelformat, uint32_t(w), uint32_t(h));
                out.push_back({desc.pixelformat, w, h, lo, hi});
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            }
        }
        return out;
    }

    CaptureError start(const CaptureMode& mode, std::optional<double> fps) override {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = uint32_t(mode.width);
        format.fmt.pix.height = uint32_t(mode.height);
        format.fmt.pix.pixelformat = mode.fourcc;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
            if (errno == EBUSY) return CaptureError::busy;
            // The device keeps its current format; it is used when we can read it.
        }
        // The driver may have adjusted the request, so the format is read back and frames are
        // described by it. Asked for 1920x1080, a device that settles on 1280x720 delivers frames
        // marked 1280x720.
        if (xioctl(fd_, VIDIOC_G_FMT, &format) != 0) return V4L2CaptureSystem::errorOf(errno);
        if (!wanted(format.fmt.pix.pixelformat) || format.fmt.pix.width == 0 || format.fmt.pix.height == 0)
            return CaptureError::failed;
        fourcc_ = format.fmt.pix.pixelformat;
        width_ = format.fmt.pix.width;
        height_ = format.fmt.pix.height;
        bytesPerLine_ = format.fmt.pix.bytesperline;
        // Comes after the format, since the rates a device offers depend on format and size.
        if (fps && *fps > 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe.numerator = 1;
            // The interval is one over the whole part of the rate: 30.0 gives 1/30 second, 7.5
            // gives 1/7.
            parm.parm.capture.timeperframe.denominator = uint32_t(*fps);
            xioctl(fd_, VIDIOC_S_PARM, &parm);  // a refused rate keeps the device's
        }
        CaptureError e = mapAndStream();
        if (e != CaptureError::none) {
            // Nothing stays mapped, so a later try (busy camera) starts clean.
            releaseBuffers();
            return e;
        }
        return CaptureError::none;
    }

    int fd() const override { return streaming_ ? fd_ : -1; }

    Read read(const std::function<void(const CaptureFrame&)>& use) override {
        if (!streaming_) return Read::failed;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // The descriptor was opened non-blocking, so EAGAIN just means no filled buffer is
        // waiting.
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) return errno == EAGAIN ? Read::none : Read::failed;
        // A picture the driver marked as damaged is not handed over, but its buffer is queued
        // again and the result is still frame. A caller must not take frame as proof that its
        // callback ran.
        if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
            const auto& mapped = buffers_[buf.index];
            // Compressed pictures fill a varying part of the buffer. The limit keeps the span
            // inside the mapping whatever size the driver reports.
            size_t used = std::min<size_t>(buf.bytesused, mapped.length);
            CaptureFrame frame{fourcc_, width_, height_, bytesPerLine_,
                               std::span<const uint8_t>(static_cast<const uint8_t*>(mapped.start), used)};
            use(frame);
        }
        // Only after the callback: from here on the driver may overwrite the buffer. A buffer not
        // given back is lost to the driver, and with none queued no more pictures come.
        if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return Read::failed;
        return Read::frame;
    }

private:
    // Requests, maps and queues the buffers, then starts the stream. On failure it returns with
    // whatever it has mapped so far; start does the cleaning up.
    CaptureError mapAndStream() {
        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return V4L2CaptureSystem::errorOf(errno);
        // The driver may grant another number than was asked. With two, one can be filled while
        // the other is being read.
        if (req.count < 2) return CaptureError::failed;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return V4L2CaptureSystem::errorOf(errno);
            void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
            // Recorded even when mapping failed; the clean-up passes over such entries.
            buffers_.push_back({start, buf.length});
            if (start == MAP_FAILED) return CaptureError::failed;
            if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return V4L2CaptureSystem::errorOf(errno);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return V4L2CaptureSystem::errorOf(errno);
        // Set only once the driver streams. fd, read and the destructor go by it.
        streaming_ = true;
        return CaptureError::none;
    }

    // Unmaps first, as a driver may refuse to free buffers that are still mapped. Asking for zero
    // buffers then frees the driver's own, so that the format can be set again on the same
    // descriptor.
    void releaseBuffers() {
        for (auto& b : buffers_)
            if (b.start != MAP_FAILED) ::munmap(b.start, b.length);
        buffers_.clear();
        v4l2_requestbuffers req{};
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &req);
    }

    // The lowest and highest frame rate for one format and size; both 0 when the driver names no
    // usable interval.
    std::pair<double, double> rates(uint32_t fourcc, uint32_t w, uint32_t h) {
        double lo = 0, hi = 0;
        bool any = false;
        auto take = [&](const v4l2_fract& f) {
            if (f.numerator == 0 || f.denominator == 0) return;
            // The driver gives seconds per frame, so the fraction is turned over: 1/30 becomes 30,
            // 1001/30000 about 29.97.
            double fps = double(f.denominator) / double(f.numerator);
            lo = any ? std::min(lo, fps) : fps;
            hi = any ? std::max(hi, fps) : fps;
            any = true;
        };
        for (uint32_t i = 0; i < 64; ++i) {
            v4l2_frmivalenum ival{};
            ival.index = i;
            ival.pixel_format = fourcc;
            ival.width = w;
            ival.height = h;
            if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
            if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                take(ival.discrete);
            } else {
                // The shortest interval is the highest rate. take sorts lowest from highest
                // itself, so the order of these two calls does not matter.
                take(ival.stepwise.min);
                take(ival.stepwise.max);
                break;
            }
        }
        return {lo, hi};
    }

    struct Mapped {
        void* start;
        size_t length;
    };
    const int fd_;
    std::vector<Mapped> buffers_;
    bool streaming_ = false;
    uint32_t fourcc_ = 0;
    int64_t width_ = 0, height_ = 0;
    size_t bytesPerLine_ = 0;
};

}  // namespace

V4L2CaptureSystem::V4L2CaptureSystem() : V4L2CaptureSystem(Options{}) {}
// Without a working watch watchFd_ is below zero and every call of devices lists afresh. With the
// watch but no eventfd no thread runs, and events are read only when someone lists.
V4L2CaptureSystem::V4L2CaptureSystem(Options options) : options_(std::move(options)) {
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) return;
    if (::inotify_add_watch(watchFd_, options_.dev.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
        ::close(watchFd_);
        watchFd_ = -1;
        return;
    }
    pokeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because the thread polls both descriptors from its first round.
    if (pokeFd_ >= 0) watcher_ = std::thread([this] { watch(); });
}

V4L2CaptureSystem::~V4L2CaptureSystem() {
    if (watcher_.joinable()) {
        // The flag is set before the poke, so the woken thread sees it. The descriptors are closed
        // only after the join, since the thread polls them.
        stopping_.store(true);
        poke();
        watcher_.join();
    }
    if (pokeFd_ >= 0) ::close(pokeFd_);
    if (watchFd_ >= 0) ::close(watchFd_);
}

void V4L2CaptureSystem::poke() {
    if (pokeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(pokeFd_, &one, sizeof one);
}

// Reads all waiting events without blocking and tells whether a video node may have changed. The
// caller holds watchLock_.
bool V4L2CaptureSystem::drainLocked() {
    if (watchLost_) return false;
    bool changed = false;
    // Aligned because the events are read in place through a cast.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(watchFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string_view name(event->len ? event->name : "");
            // An overflow means events were dropped, so it counts as a change, as does the end of
            // the watch. Other nodes in the folder are ignored.
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) || name.starts_with("video")) changed = true;
            // The folder itself went (unmounted): no more word from it.
            if (event->mask & IN_IGNORED) watchLost_ = true;
            // Events vary in length. For "video0" the name is padded to 16 bytes after a 16-byte
            // header, so the next event starts at 32.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (changed) {
        // Makes the next few listings read sysfs again, as its entries may still be changing just
        // after the event. Each change starts the count anew.
        settle_ = settleListings;
        ++changes_;
    }
    return changed;
}

// Tells pollers that stopped while nothing was connected of a camera coming
// or going, and once more when sysfs has had time to settle, so the list they
// read last is the settled one.
void V4L2CaptureSystem::watch() {
    ::pthread_setname_np(::pthread_self(), "mirola.camwatch");
    constexpr int settleMs = 1000;
    uint64_t seen = 0;
    bool settling = false;
    for (;;) {
        pollfd fds[2] = {{pokeFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
        bool lost;
        {
            std::lock_guard guard(watchLock_);
            lost = watchLost_;
        }
        // Once the watch is lost only the poke descriptor is polled: drainLocked no longer reads
        // the other, so an event left there would end each wait at once. While settling, the wait
        // times out only after a full second without any event.
        const int n = ::poll(fds, lost ? 1 : 2, settling ? settleMs : -1);
        if (n < 0 && errno != EINTR) return;
        if (stopping_.load()) return;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Resets the counter; otherwise the next poll would return immediately.
            [[maybe_unused]] const ssize_t r = ::read(pokeFd_, &count, sizeof count);
        }
        uint64_t changes;
        {
            std::lock_guard guard(watchLock_);
            drainLocked();
            changes = changes_;
        }
        // Compares counters instead of using what drainLocked returned. If a listing took the
        // event and raised the counter from 4 to 5, nothing is left to drain here, yet 5 differs
        // from 4 and the bell rings.
        if (changes != seen) {
            // Also a change a listing read first: it pokes this thread.
            seen = changes;
            settling = true;
            ActivityBell::shared().ring();
        } else if (n == 0 && settling) {
            settling = false;
            ActivityBell::shared().ring();
        }
    }
}

// Not a plain question: it reads events and uses up one of the settling listings, so a caller that
// gets true should list. Without a change it is true only until the first list is kept.
bool V4L2CaptureSystem::nodesMayHaveChanged() {
    std::lock_guard guard(watchLock_);
    if (watchFd_ < 0) return true;
    // The event is consumed now, so the thread must be woken to notice the change.
    if (drainLocked()) poke();
    if (watchLost_) return true;
    if (settle_ > 0) {
        --settle_;
        return true;
    }
    return !listed_;
}

std::vector<CaptureDeviceInfo> V4L2CaptureSystem::devices() {
    if (!nodesMayHaveChanged()) {
        std::lock_guard guard(watchLock_);
        if (listed_) return *listed_;
    }
    // Runs without watchLock_, so the thread is not held up while sysfs is read and nodes are
    // opened.
    auto out = listNow();
    std::lock_guard guard(watchLock_);
    listed_ = out;
    return out;
}

CaptureError V4L2CaptureSystem::errorOf(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return CaptureError::denied;
        case EBUSY: return CaptureError::busy;
        case ENOENT:
        case ENODEV:
        case ENXIO: return CaptureError::gone;
        default: return CaptureError::failed;
    }
}

// The result keeps "could not be opened" apart from "opened, but no camera", because listNow
// treats the two differently.
V4L2CaptureSystem::Probe V4L2CaptureSystem::queryNode(const fs::path& node) {
    Probe probe;
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return probe;
    probe.opened = true;
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        // capabilities covers the whole device, device_caps just this node. Without the
        // distinction, a camera's metadata node would pass for a second camera.
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        probe.capture = (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
        // The name fields have a fixed size, so the length is bounded in case no terminator is
        // found.
        probe.driver.assign(reinterpret_cast<const char*>(cap.driver), strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
        probe.card.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    }
    ::close(fd);
    return probe;
}

std::vector<CaptureDeviceInfo> V4L2CaptureSystem::listNow() {
    const fs::path classDir = options_.sysfs / "class" / "video4linux";
    std::vector<std::string> names;
    std::error_code ec;
    // If the class folder cannot be read, the loop is not entered and the list is empty.
    for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.starts_with("video")) names.push_back(name);
    }
    // video2 before video10
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Shorter names go first; plain text order would put "video10" ahead of "video2".
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });

    std::vector<CaptureDeviceInfo> out;
    std::map<std::string, std::string> nodes;
    std::lock_guard guard(lock_);
    // Filled with the nodes present now and swapped in at the end, so entries of vanished nodes
    // drop out.
    std::map<std::string, Entry> cache;
    for (const auto& name : names) {
        const fs::path dir = classDir / name;
        std::error_code e;
        fs::path device = fs::canonical(dir / "device", e);
        // A node without a device link has no hardware behind it and counts as software, like one
        // under the virtual devices.
        const bool software = e || device.string().find("/virtual/") != std::string::npos;
        // Name, device number and device path together. If another camera later takes the name
        // "video0" on another port, the key differs and the node is probed again; otherwise it
        // need not be opened for each listing.
        const std::string key = name + "|" + readLine(dir / "dev") + "|" + (e ? std::string() : device.string());
        Entry entry;
        if (auto it = cache_.find(name); it != cache_.end() && it->second.key == key) {
            entry = it->second;
        } else {
            entry.key = key;
            entry.probe = options_.probe ? options_.probe(options_.dev / name) : queryNode(options_.dev / name);
        }
        cache[name] = entry;
        // A node we may not open is listed when it is a camera's first node, so
        // its tile can say why it does not start.
        const std::string index = readLine(dir / "index");
        // When both nodes of a camera refuse to open, index "0" is listed and "1" is not, which
        // gives one entry. A missing index also counts as the first.
        if (entry.probe.opened ? !entry.probe.capture : (index != "0" && !index.empty())) continue;

        CaptureDeviceInfo info;
        info.node = (options_.dev / name).string();
        info.name = !entry.probe.card.empty() ? entry.probe.card : readLine(dir / "name");
        info.driver = entry.probe.driver;
        const bool loopback = info.driver.find("loopback") != std::string::npos;
        if (software || loopback) {
            info.bus = CaptureBus::software;
            info.uniqueID = "virtual:" + name;
            info.modelID = info.driver.empty() ? "virtual" : info.driver;
        } else if (auto usb = usbDevice(device)) {
            const std::string vid = readLine(*usb / "idVendor"), pid = readLine(*usb / "idProduct");
            // Only "fixed" means built in; any other answer, or none, makes the camera external.
            info.bus = readLine(*usb / "removable") == "fixed" ? CaptureBus::builtIn : CaptureBus::external;
            info.modelID = "usb:" + vid + ":" + pid;
            const std::string serial = readLine(*usb / "serial");
            // For example "usb:1-2:abcd:1234:0" without a serial. The port name keeps two
            // identical cameras apart, the index two nodes of one camera.
            info.uniqueID = "usb:" + usb->filename().string() + ":" + vid + ":" + pid + (serial.empty() ? "" : ":" + serial) +
                            ":" + index;
        } else {
            info.bus = CaptureBus::builtIn;  // on an internal bus (PCI, platform)
            info.modelID = info.driver.empty() ? device.filename().string() : info.driver;
            info.uniqueID = "bus:" + device.filename().string() + ":" + index;
        }
        nodes[info.uniqueID] = info.node;
        out.push_back(std::move(info));
    }
    // Both tables are replaced under the lock, so open sees either the old listing or the new one.
    cache_ = std::move(cache);
    nodes_ = std::move(nodes);
    return out;
}

CaptureSystem::Opened V4L2CaptureSystem::open(const std::string& uniqueID) {
    std::string node;
    {
        std::lock_guard guard(lock_);
        auto it = nodes_.find(uniqueID);
        if (it == nodes_.end()) return {CaptureError::gone, nullptr};
        // Copied so that the lock is not held while the device is opened.
        node = it->second;
    }
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {errorOf(errno), nullptr};
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return {errorOf(err), nullptr};
    }
    // The stream takes over the descriptor and closes it.
    return {CaptureError::none, std::make_unique<V4L2Stream>(fd)};
}

}  // namespace mirola
