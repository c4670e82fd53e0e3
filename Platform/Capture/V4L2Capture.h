#pragma once
// Cameras through V4L2. The list comes from sysfs ("class/video4linux"): a
// node is opened once, when it first appears, to ask what it is; later
// listings only read the directory, and only after the device folder said a
// video node came, went or changed, so polling stays cheap and never wakes a
// camera. Built-in and plugged-in cameras are told apart by their bus (a USB
// camera the firmware marks "fixed", or one on an internal bus, is built in);
// loopback devices count as software cameras.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Capture/CaptureDevices.h"

namespace mirola {

class V4L2CaptureSystem final : public CaptureSystem {
public:
    // What opening a node and asking it (VIDIOC_QUERYCAP) tells.
    struct Probe {
        bool opened = false;    // false: not readable by us (listed, opening tells why)
        bool capture = false;   // single-planar video capture with streaming
        std::string driver;
        std::string card;
    };
    using ProbeFn = std::function<Probe(const std::filesystem::path& node)>;

    struct Options {
        std::filesystem::path sysfs = "/sys";
        std::filesystem::path dev = "/dev";
        ProbeFn probe;  // none: the real VIDIOC_QUERYCAP
    };

    V4L2CaptureSystem();
    explicit V4L2CaptureSystem(Options options);
    ~V4L2CaptureSystem() override;
    V4L2CaptureSystem(const V4L2CaptureSystem&) = delete;
    V4L2CaptureSystem& operator=(const V4L2CaptureSystem&) = delete;

    // Listings after a change of the device folder: sysfs may still show a
    // camera for a moment after its node went.
    static constexpr int settleListings = 4;

    std::vector<CaptureDeviceInfo> devices() override;
    Opened open(const std::string& uniqueID) override;

    static Probe queryNode(const std::filesystem::path& node);
    static CaptureError errorOf(int err);

private:
    struct Entry {
        std::string key;  // node name, dev numbers and device path: a new device gets a new key
        Probe probe;
    };

    std::vector<CaptureDeviceInfo> listNow();
    // True when the list has to be read again.
    bool nodesMayHaveChanged();
    // Reads the folder's pending events; true when a video node changed.
    bool drainLocked();
    void watch();
    void poke();

    const Options options_;
    // Video nodes coming, going or changing in the device folder; -1 when it
    // cannot be watched, and then every listing reads sysfs.
    int watchFd_ = -1;
    int pokeFd_ = -1;  // wakes the watch thread: a change a listing read first, or the end
    std::thread watcher_;
    std::mutex watchLock_;
    std::atomic<bool> stopping_{false};
    bool watchLost_ = false;                              // under watchLock_
    uint64_t changes_ = 0;                                // under watchLock_
    int settle_ = 0;                                      // under watchLock_
    std::optional<std::vector<CaptureDeviceInfo>> listed_;  // under watchLock_
    std::mutex lock_;
    std::map<std::string, Entry> cache_;  // by node name
    std::map<std::string, std::string> nodes_;  // uniqueID -> node, from the last listing
};

}  // namespace mirola
