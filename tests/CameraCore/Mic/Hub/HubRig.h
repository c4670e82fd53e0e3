#pragma once
// A microphone hub on a manual queue: the hub queue, where its ring clock
// beats too, moves in 1 ms steps; the sound ring is a real file in a temp
// folder, and the default-input keeper and device list are small recording
// stand-ins. As in the app, the hub rests (ten beats a wake) while nobody is
// told to listen live (listenLive) and no tap is set, and while its clock runs
// a datagram is taken by the next wake, in the order of its arrival stamp.
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/BridgePorts.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "tests/Support/SocketHelpers.h"

namespace mirola::test {

struct KeeperCalls : MicDefaultInput {
    std::mutex lock;
    int holds = 0;
    int giveBacks = 0;
    int fixes = 0;
    std::vector<bool> sending;
    std::vector<std::string> held;
    bool callMicListed = true;  // whether a hold finds the call microphone
    bool holdDefaultMic() override {
        std::lock_guard l(lock);
        ++holds;
        return callMicListed;
    }
    void setSending(bool v) override { std::lock_guard l(lock); sending.push_back(v); }
    void giveBack() override { std::lock_guard l(lock); ++giveBacks; }
    void fixOutput() override { std::lock_guard l(lock); ++fixes; }
    bool hold(const MicAudioDevice& d) override {
        std::lock_guard l(lock);
        held.push_back(d.name);
        return true;
    }
};

struct DeviceTable : MicDeviceList {
    std::vector<MicAudioDevice> in;
    std::vector<MicAudioDevice> out;
    std::optional<uint32_t> defaultIn;
    std::optional<uint32_t> defaultOut;
    std::map<uint32_t, bool> running;
    std::map<uint32_t, uint32_t> frames;
    bool unreadable = false;                 // no sound server to ask
    std::optional<bool> pluginInstalled;
    std::optional<std::vector<MicAudioDevice>> inputs() override {
        if (unreadable) return std::nullopt;
        return in;
    }
    std::optional<bool> driverInstalled() override { return pluginInstalled; }
    std::vector<MicAudioDevice> outputs() override { return out; }
    std::optional<uint32_t> defaultInput() override { return defaultIn; }
    std::optional<uint32_t> defaultOutput() override { return defaultOut; }
    std::optional<bool> isRunningSomewhere(uint32_t id) override {
        auto it = running.find(id);
        if (it == running.end()) return std::nullopt;
        return it->second;
    }
    std::optional<uint32_t> bufferFrameSize(uint32_t id) override {
        auto it = frames.find(id);
        if (it == frames.end()) return std::nullopt;
        return it->second;
    }
};

inline PairingToken tokenOf(uint8_t fill) {
    PairingToken::Bytes b{};
    b.fill(fill);
    return *PairingToken::fromBytes(b);
}

// Session, sequence number and samples as a phone writes them.
inline std::vector<uint8_t> body(uint32_t session, uint32_t seq, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b;
    for (uint32_t v : {session, seq}) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
    }
    for (int16_t s : samples) {
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s)));
        b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return b;
}

// A phone's microphone on the network: sealed "MRA1" datagrams of session 7
// over UDP to 127.0.0.1:port.
class LoopbackMicPhone {
public:
    explicit LoopbackMicPhone(uint16_t port)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), to_(loopback(port)) {}
    ~LoopbackMicPhone() { ::close(fd_); }
    LoopbackMicPhone(const LoopbackMicPhone&) = delete;
    LoopbackMicPhone& operator=(const LoopbackMicPhone&) = delete;
    void send(uint32_t seq, const std::vector<int16_t>& samples) {
        const auto d = AudioPacket::seal(body(7, seq, samples), tokenOf(0xA1));
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_;
    sockaddr_in to_;
};

// A phone's microphone as it sends: one 10 ms datagram per step on the
// absolute deadlines of its own clock (a late wake sends what fell due at
// once, as the phone app does), from a thread of its own, at real-time
// priority where allowed: a real phone is not slowed by this computer's load.
class PacedMicPhone {
public:
    // samples(step): that step's 480 samples, asked just before it is sent.
    PacedMicPhone(uint16_t port, int steps, std::function<std::vector<int16_t>(int step)> samples,
                  uint32_t firstSeq = 0)
        : phone_(port), lateUs_(size_t(std::max(steps, 0))), thread_([this, steps, samples = std::move(samples), firstSeq] {
              pthread_setname_np(pthread_self(), threadName);
              sched_param rt{};
              rt.sched_priority = 10;
              realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
              auto next = std::chrono::steady_clock::now();
              for (int step = 0; step < steps && !stop_; ++step) {
                  std::this_thread::sleep_until(next);
                  // How late this thread woke: the same wait as the hub's
                  // real-time threads, with nothing of the hub in it.
                  const auto late = std::chrono::steady_clock::now() - next;
                  lateUs_[size_t(step)] = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
                  lateMostUs_ = std::max<int64_t>(lateMostUs_, lateUs_[size_t(step)]);
                  next += std::chrono::milliseconds(10);
                  phone_.send(firstSeq + uint32_t(step), samples(step));
                  sent_ = step + 1;
              }
          }) {}
    ~PacedMicPhone() { stop(); }
    PacedMicPhone(const PacedMicPhone&) = delete;
    PacedMicPhone& operator=(const PacedMicPhone&) = delete;

    // Until every step is sent.
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    void stop() {
        stop_ = true;
        wait();
    }
    int sent() const { return sent_; }
    bool realTime() const { return realTime_; }
    // Its thread's name, for tests/Support/ProcessorWait.h.
    static constexpr const char* threadName = "paced-phone";
    // The most its clock thread woke late, in milliseconds.
    double lateMostMs() const { return double(lateMostUs_) / 1000; }
    // A playout times a phone by its earliest arrivals so far, and reads
    // away what that line falls by when earlier ones come. How far the
    // earliest send of the steps before `step` was later than the earliest
    // of all sent, in milliseconds; read once every step is sent.
    double lineFallsAfterMs(int step) const {
        const int sent = sent_;
        if (sent == 0) return 0;
        const auto until = lateUs_.begin() + std::clamp(step, 1, sent);
        const int64_t before = *std::min_element(lateUs_.begin(), until);
        return double(before - *std::min_element(lateUs_.begin(), lateUs_.begin() + sent)) / 1000;
    }

private:
    LoopbackMicPhone phone_;
    std::vector<int64_t> lateUs_;  // by step: how late its send woke
    std::atomic<int64_t> lateMostUs_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<bool> realTime_{false};
    std::thread thread_;
};

class HubRig {
public:
    // For `adjust`: the app's own hub instead of the manual one, its queues
    // serial queues of their own (the socket on the hub queue) and its clocks
    // the real ones, so the ring clock beats by itself as in the app.
    static void appQueues(AudioBridge::Setup& setup) {
        setup.queue = nullptr;
        setup.socketQueue = nullptr;
        setup.uptime = clocks::monotonic();
        setup.wall = clocks::wallClock();
        setup.camera = clocks::camera();
        setup.arrivalClock = net::UdpSocket::arrivalClock;
    }

    // Phones "phone-a" (token 0xA1) and "phone-b" (token 0xB2) are paired.
    // socketQueue: given, the test sends through the hub's real socket, read
    // there while the clock stops. The kernel stamps those datagrams on the
    // wall clock, which the rig's arrival clock reads as it stood at the
    // rig's last step: a datagram sent before a step arrives before the beat
    // that step runs (how long before follows the real time the send took;
    // arrived() takes that out). Without one, deliver() stamps on the manual
    // clock.
    // adjust: changes to the setup last (another keeper, device list...).
    explicit HubRig(std::shared_ptr<SerialQueue> socketQueue = nullptr, MicPlayout::Tuning tuning = {},
                    std::filesystem::path ringPath = {}, std::optional<SenderGate> gate = std::nullopt,
                    const std::function<void(AudioBridge::Setup&)>& adjust = {}) {
        char tmpl[] = "/tmp/mirola-hub-XXXXXX";
        dir = mkdtemp(tmpl);
        ring = std::make_unique<ShmAudio>(ringPath.empty() ? dir / "ring.shm" : ringPath);
        defaults = std::make_unique<Defaults>(dir / "defaults.json");
        AudioBridge::Setup setup;
        setup.queue = hubQueue;
        kernelStamps_ = socketQueue != nullptr;
        setup.socketQueue = std::move(socketQueue);
        setup.uptime = hubQueue->clock();
        setup.wall = [q = std::weak_ptr<ManualQueue>(hubQueue)] {
            auto s = q.lock();
            return s ? 1.8e9 + s->now() : 0.0;
        };
        setup.camera = setup.uptime;
        if (kernelStamps_) {
            steppedWall_->store(net::UdpSocket::arrivalClock());
            setup.arrivalClock = [wall = steppedWall_, anchor = anchor_,
                                  clock = std::weak_ptr<ManualQueue>(hubQueue)] {
                std::lock_guard l(anchor->lock);
                auto q = clock.lock();
                if (!anchor->set || !q) return wall->load();
                return anchor->stamp + (q->now() - anchor->at);
            };
        } else {
            setup.arrivalClock = setup.uptime;
        }
        setup.gate.exemptsLoopback = true;
        setup.gate.bridge = &bridge;
        setup.gate.phoneID = [](const PairingToken& t) -> std::optional<std::string> {
            if (t == tokenOf(0xA1)) return "phone-a";
            if (t == tokenOf(0xB2)) return "phone-b";
            return std::nullopt;
        };
        if (gate) setup.gate = std::move(*gate);
        setup.ring = ring.get();
        setup.defaultInput = keeper;
        setup.devices = devices;
        setup.defaults = defaults.get();
        setup.loopbackOnly = true;
        setup.tuning = tuning;
        if (adjust) adjust(setup);
        arrivalClock_ = setup.arrivalClock;
        hub = AudioBridge::create(std::move(setup));
    }
    ~HubRig() {
        hub->shutdown();
        hub.reset();
        ring.reset();
        std::filesystem::remove_all(dir);
    }

    void start(uint16_t port = 0) {
        hub->start(port);
        hubQueue->runUntilIdle();
    }

    // The hub's clock forward in 1 ms steps.
    void advance(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 1000 + 0.5); ++i) {
            if (kernelStamps_) steppedWall_->store(net::UdpSocket::arrivalClock());
            hubQueue->advance(0.001);
        }
        if (socketFd_ >= 0) {
            seenBytes_ = queuedBytes();
            emptyAtStep_ = !peekStamp();
        }
    }

    // While the hub's clock runs, its socket holds what comes until a beat
    // takes it. This waits (5 s at most) until one datagram more waits there
    // than before, as sent just before; false if none came. The first to
    // wait since the last step counts as arrived at the rig's now, and the
    // arrival clock runs on with the rig's clock from its kernel stamp on:
    // when it arrived on the hub's clock then does not depend on how long
    // the machine took to send it. (A stamp of our years is a double in
    // whole steps of 2^-22 s, and so is the arrival clock's reading from it:
    // the hub's sums of the two keep none of the stamp's own digits.)
    bool arrived() {
        if (socketFd_ < 0) socketFd_ = findSocket(hub->boundPort());
        if (socketFd_ < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (queuedBytes() <= seenBytes_) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        seenBytes_ = queuedBytes();
        if (emptyAtStep_) {
            emptyAtStep_ = false;
            const auto stamp = peekStamp();
            if (!stamp) return false;
            std::lock_guard l(anchor_->lock);
            anchor_->set = true;
            anchor_->stamp = *stamp;
            anchor_->at = hubQueue->now();
        }
        return true;
    }

    // A datagram as the socket hands it over, arrived at `arrival` on the
    // hub's arrival clock (now when 0). While the ring clock runs it waits
    // for the next wake, which takes it before the first beat due after its
    // arrival.
    void deliver(std::vector<uint8_t> data, uint64_t flow, std::string ip = "192.168.1.20", uint16_t port = 51000,
                 double arrival = 0) {
        MicSocket::Datagram d;
        d.data = std::move(data);
        d.ip = ip;
        d.port = port;
        d.sender = MicSocket::senderText(ip.find(':') == std::string::npos ? "::ffff:" + ip : ip, port);
        d.flow = flow;
        if (!kernelStamps_ && arrivalClock_) d.arrival = arrival > 0 ? arrival : arrivalClock_();
        hubQueue->sync([&] { hub->receive(std::move(d)); });
    }
    void fromPhone(const PairingToken& token, uint32_t seq, const std::vector<int16_t>& samples, uint64_t flow = 1,
                   uint32_t session = 7) {
        deliver(AudioPacket::seal(body(session, seq, samples), token), flow);
    }

    std::filesystem::path dir;
    BridgePorts bridge;
    std::shared_ptr<ManualQueue> hubQueue = ManualQueue::create(100, "hub");
    std::unique_ptr<ShmAudio> ring;
    std::unique_ptr<Defaults> defaults;
    std::shared_ptr<KeeperCalls> keeper = std::make_shared<KeeperCalls>();
    std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>();
    std::shared_ptr<AudioBridge> hub;

private:
    // The hub's own socket: this process's datagram socket bound to `port`.
    static int findSocket(uint16_t port) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            int type = 0;
            socklen_t length = sizeof type;
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
            sockaddr_storage local{};
            length = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
            uint16_t bound = 0;
            if (local.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            if (local.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
            if (bound == port) return fd;
        }
        return -1;
    }
    // What the kernel holds for the socket's reader, in bytes.
    uint32_t queuedBytes() const {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        if (getsockopt(socketFd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
        return info[SK_MEMINFO_RMEM_ALLOC];
    }
    // The kernel's stamp of the first datagram waiting, read as the hub's
    // socket reads it, the datagram left there.
    std::optional<double> peekStamp() const {
        uint8_t byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(socketFd_, &msg, MSG_PEEK | MSG_DONTWAIT) < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at{};
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                return double(at.tv_sec) + double(at.tv_nsec) * 1e-9;
            }
        }
        return std::nullopt;
    }

    struct Anchor {
        std::mutex lock;
        bool set = false;
        double stamp = 0;  // a datagram's kernel stamp
        double at = 0;     // the rig's clock then
    };
    bool kernelStamps_ = false;
    ClockFn arrivalClock_;
    std::shared_ptr<std::atomic<double>> steppedWall_ = std::make_shared<std::atomic<double>>(0);
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
    int socketFd_ = -1;
    uint32_t seenBytes_ = 0;
    bool emptyAtStep_ = true;
};

}  // namespace mirola::test
