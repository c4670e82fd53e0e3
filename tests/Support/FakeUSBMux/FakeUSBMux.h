#pragma once
// A stand-in for the system's USB multiplexing daemon, for tests: a Unix
// stream socket in a temp dir that speaks the daemon's protocol (16-byte
// little-endian headers, XML property lists) on its own threads. Listen
// connections hear Attached and Detached announcements; a Connect to an
// attached device's cable port is answered and then tunnels bytes to a TCP
// port on 127.0.0.1, where a test phone end listens. It parses requests with
// libplist on its own, so it checks the bytes a client really writes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirola::testing {

class FakeUSBMux {
public:
    struct Dial {
        int64_t deviceID = 0;
        uint64_t portNumber = 0;  // as written in the request (network order)
        uint32_t tag = 0;
    };
    enum class ConnectMode { normal, silent };

    // Listens on `path` (any stale file there is removed first).
    explicit FakeUSBMux(std::string path);
    ~FakeUSBMux();
    FakeUSBMux(const FakeUSBMux&) = delete;
    FakeUSBMux& operator=(const FakeUSBMux&) = delete;

    const std::string& path() const { return path_; }
    bool ok() const { return listenFd_ >= 0; }

    // A phone on the cable whose `cablePort` is served by `tunnelTo` on
    // 127.0.0.1. Announced to every listen connection.
    void attach(int64_t id, uint16_t tunnelTo, std::string connectionType = "USB", std::string serial = "",
                uint16_t cablePort = 8795);
    void detach(int64_t id);
    // Raw bytes to every listen connection (for broken packets).
    void sendToListeners(const std::vector<uint8_t>& bytes);
    // Closes every listen connection, as a restarting daemon would.
    void dropListeners();
    // Closes every open tunnel, as pulling the cable would.
    void dropTunnels();

    // The "Number" of the Listen reply.
    void setListenResult(int64_t number) { listenResult_ = number; }
    // Forces the "Number" of Connect replies (none: 0 when the device and
    // port are known, 3 otherwise).
    void setConnectResult(std::optional<int64_t> number);
    // silent: a Connect is never answered.
    void setConnectMode(ConnectMode mode) { connectMode_ = mode; }
    // Sends an unrelated announcement before answering a Connect.
    void setNoiseBeforeConnectReply(bool on) { noise_ = on; }

    size_t listenCount() const { return listens_.load(); }
    std::vector<Dial> dials() const;
    size_t openTunnels() const;
    // Number of listen connections currently open.
    size_t openListeners() const;
    // Builders of the daemon's messages, usable by tests on their own.
    static std::vector<uint8_t> packet(const std::string& xmlBody, uint32_t tag = 0, uint32_t version = 1,
                                       uint32_t type = 8, std::optional<uint32_t> length = std::nullopt);
    static std::string resultXML(int64_t number);
    static std::string attachedXML(int64_t id, const std::string& connectionType, const std::string& serial);
    static std::string detachedXML(int64_t id);

private:
    struct Device {
        uint16_t tunnelTo = 0;
        uint16_t cablePort = 0;
        std::string connectionType;
        std::string serial;
    };
    void acceptLoop();
    void serve(int fd);
    void tunnel(int client, int phone);
    void broadcast(const std::vector<uint8_t>& bytes);
    void track(int fd);
    void untrack(int fd);

    const std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> listens_{0};
    std::atomic<int64_t> listenResult_{0};
    std::atomic<ConnectMode> connectMode_{ConnectMode::normal};
    std::atomic<bool> noise_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int64_t, Device> devices_;
    std::vector<int> listeners_;     // listen connections
    std::vector<std::pair<int, int>> tunnels_;
    std::vector<int> fds_;           // every open descriptor, to shut down at the end
    std::vector<Dial> dials_;
    std::optional<int64_t> connectResult_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace mirola::testing
