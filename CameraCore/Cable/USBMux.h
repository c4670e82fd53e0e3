#pragma once
// The client of the system's USB multiplexing daemon (usbmuxd): its packets
// (16-byte little-endian header, XML property-list body), the blocking socket
// calls, and USBMuxClient, which keeps a listen link open to learn which
// phones are attached by USB and dials TCP tunnels to their ports. Decoding
// is a pure filter over the daemon's bytes with named limits; nothing read
// from the socket can throw or crash.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CameraCore/Cable/USBByteStream.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

struct USBMuxDevice {
    int64_t id = 0;
    std::string connectionType;
    std::string serial;
    std::optional<int64_t> productID;

    bool isUSB() const { return connectionType == "USB"; }
    bool operator==(const USBMuxDevice&) const = default;
};

struct USBMuxMessage {
    struct Result {
        int64_t code = 0;
        bool operator==(const Result&) const = default;
    };
    struct Attached {
        USBMuxDevice device;
        bool operator==(const Attached&) const = default;
    };
    struct Detached {
        int64_t id = 0;
        bool operator==(const Detached&) const = default;
    };
    struct DeviceList {
        std::vector<USBMuxDevice> devices;
        bool operator==(const DeviceList&) const = default;
    };
    struct Other {
        std::string messageType;
        bool operator==(const Other&) const = default;
    };
    using Value = std::variant<Result, Attached, Detached, DeviceList, Other>;
    Value value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const USBMuxMessage&) const = default;
};

struct USBMuxError {
    enum class Kind {
        refused,    // the daemon answered a non-zero result (code)
        badPacket,  // a header or body that cannot be read
        noDaemon,   // the socket cannot be opened, written or read, or was closed
        timedOut,   // a read ran into the socket's receive time-out
    };
    Kind kind = Kind::noDaemon;
    int64_t code = 0;

    static USBMuxError refused(int64_t c) { return {Kind::refused, c}; }
    static USBMuxError badPacket() { return {Kind::badPacket, 0}; }
    static USBMuxError noDaemon() { return {Kind::noDaemon, 0}; }
    static USBMuxError timedOut() { return {Kind::timedOut, 0}; }
    bool operator==(const USBMuxError&) const = default;
};

// A value or an error, never both.
template <class T>
struct USBMuxResult {
    std::optional<T> value;
    std::optional<USBMuxError> error;

    static USBMuxResult ok(T v) { return {std::move(v), std::nullopt}; }
    static USBMuxResult fail(USBMuxError e) { return {std::nullopt, e}; }
};

namespace USBMuxCodec {
inline constexpr std::string_view defaultSocketPath = "/var/run/usbmuxd";
inline constexpr size_t headerBytes = 16;
// The largest total packet accepted, header included.
inline constexpr uint32_t maxPacketBytes = 1048576;
inline constexpr uint32_t version = 1;
inline constexpr uint32_t plistType = 8;
inline constexpr uint32_t listenTag = 1;
inline constexpr uint32_t connectTag = 2;
inline constexpr std::string_view clientName = "Mirola";
inline constexpr uint64_t libVersion = 3;

// A request body: text or whole-number values by key.
using Fields = std::map<std::string, std::variant<std::string, uint64_t>>;

// The port with its two bytes swapped, as the daemon wants it.
constexpr uint16_t networkOrder(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

// The header and the XML body, with the client's three keys added; the
// header alone when the body cannot be written.
std::vector<uint8_t> packet(Fields fields, uint32_t tag);
std::vector<uint8_t> listen(uint32_t tag = listenTag);
std::vector<uint8_t> connect(int64_t deviceID, uint16_t port, uint32_t tag = connectTag);
std::vector<uint8_t> listDevices(uint32_t tag);
}  // namespace USBMuxCodec

// Cuts the daemon's byte stream into messages.
class USBMuxDecoder {
public:
    struct Result {
        std::vector<USBMuxMessage> messages;  // in order; empty on error
        std::optional<USBMuxError> error;
    };
    Result append(std::span<const uint8_t> bytes);
    void reset() { buffer_.clear(); }

    // The body length a 16-byte header announces, or badPacket.
    static USBMuxResult<size_t> bodyLength(std::span<const uint8_t> header);
    // One body: a property list of any format that must be a dictionary.
    static USBMuxResult<USBMuxMessage> message(std::span<const uint8_t> body);

private:
    std::vector<uint8_t> buffer_;
};

// Blocking calls on plain descriptors, for the dialler.
namespace USBMuxSocket {
// A connected Unix stream socket with send and receive time-outs, or -1
// with errno telling why (ENOENT: no socket there).
int open(std::string_view path, double timeout);
bool writeAll(int fd, std::span<const uint8_t> bytes);
USBMuxResult<std::vector<uint8_t>> readExactly(int fd, size_t count);
USBMuxResult<USBMuxMessage> readPacket(int fd);
}  // namespace USBMuxSocket

// The outcome of a dial: a tunnel not yet started, or the reason.
struct USBMuxConnection {
    std::shared_ptr<USBByteStream> stream;
    std::optional<USBMuxError> error;
};

// What the cable bridge needs of a usbmuxd client. Handlers and completions
// run on the client's queue.
class USBMuxing {
public:
    using AttachedHandler = std::function<void(const USBMuxDevice&)>;
    using DetachedHandler = std::function<void(int64_t)>;
    using ConnectDone = std::function<void(USBMuxConnection)>;

    virtual ~USBMuxing() = default;
    virtual void setOnAttached(AttachedHandler handler) = 0;
    virtual void setOnDetached(DetachedHandler handler) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void connect(int64_t deviceID, uint16_t port, ConnectDone done) = 0;
};

class USBMuxClient final : public USBMuxing, public std::enable_shared_from_this<USBMuxClient> {
    struct Pass {};

public:
    static constexpr std::string_view connectQueueLabel = "ex.mirola.mac.usbmux.connect";

    static std::shared_ptr<USBMuxClient> create(std::string socketPath, std::shared_ptr<SerialQueue> queue,
                                                double retryDelay = 2, double connectTimeout = 3);
    USBMuxClient(Pass, std::string socketPath, std::shared_ptr<SerialQueue> queue, double retryDelay,
                 double connectTimeout);
    ~USBMuxClient() override;
    USBMuxClient(const USBMuxClient&) = delete;
    USBMuxClient& operator=(const USBMuxClient&) = delete;

    // Set before start() or on the queue.
    void setOnAttached(AttachedHandler handler) override { onAttached_ = std::move(handler); }
    void setOnDetached(DetachedHandler handler) override { onDetached_ = std::move(handler); }
    // Both hop onto the queue.
    void start() override;
    void stop() override;
    void connect(int64_t deviceID, uint16_t port, ConnectDone done) override;

    // On the queue: the attached USB phones announced so far.
    std::vector<int64_t> knownIDs() const;
    // Where phones are dialled (a blocking connect each).
    const std::shared_ptr<SerialQueue>& connectQueue() const { return connectQueue_; }
    bool isListening() const { return listening_ != nullptr; }

private:
    void listen();
    void received(std::span<const uint8_t> bytes);
    void linkLost();
    void tearDownListen();
    void scheduleRetry();
    // While the daemon's socket does not exist: a watch on its folder that
    // listens again when it appears. False when the folder cannot be watched.
    bool watchForSocket();
    void socketFolderChanged();
    void stopWatching();

    AttachedHandler onAttached_;
    DetachedHandler onDetached_;
    const std::string socketPath_;
    const std::shared_ptr<SerialQueue> queue_;
    const double retryDelay_;
    const double connectTimeout_;
    const std::shared_ptr<SerialQueue> connectQueue_;
    bool wanted_ = false;
    std::shared_ptr<USBByteStream> listening_;
    USBMuxDecoder decoder_;
    std::map<int64_t, USBMuxDevice> known_;
    std::shared_ptr<TimerSource> retry_;
    int watchFd_ = -1;
    std::shared_ptr<FdSource> watch_;
};

}  // namespace mirola
