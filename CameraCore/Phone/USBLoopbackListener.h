#pragma once
// The phone's listener for the Mac's cable tunnels: TCP on 127.0.0.1 that
// accepts every connection and hands the socket to its owner, rebuilding
// itself after failures for as long as it is wanted.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Dispatch/SerialQueue.h"

namespace mirola {

class USBLoopbackListener : public std::enable_shared_from_this<USBLoopbackListener> {
    struct Pass {};

public:
    // Receives each accepted descriptor and owns it from then on.
    using AcceptHandler = std::function<void(int fd)>;
    static constexpr int backlog = 4;

    // Opens nothing. Port 0 lets the system choose.
    static std::shared_ptr<USBLoopbackListener> create(uint16_t port, std::shared_ptr<SerialQueue> queue,
                                                       double retryDelay);
    USBLoopbackListener(Pass, uint16_t port, std::shared_ptr<SerialQueue> queue, double retryDelay);
    ~USBLoopbackListener();
    USBLoopbackListener(const USBLoopbackListener&) = delete;
    USBLoopbackListener& operator=(const USBLoopbackListener&) = delete;

    // Set before start(), or on the queue. Runs on the queue.
    void setOnAccept(AcceptHandler handler) { onAccept_ = std::move(handler); }

    // Return at once; the work runs on the queue.
    void start();
    void stop();
    // Closes the socket and opens a new one once the old one is really
    // closed; only while started.
    void reopen();

    // Any thread. None while closed.
    std::optional<uint16_t> boundPort() const;
    std::optional<std::string> boundAddress() const;

private:
    void open();
    void acceptAll(int fd);
    void closeListener();
    void scheduleRetry();
    void socketClosed();

    struct Bound {
        uint16_t port = 0;
        std::string address;
    };

    AcceptHandler onAccept_;
    const uint16_t port_;
    const std::shared_ptr<SerialQueue> queue_;
    const double retryDelay_;
    mutable std::mutex lock_;
    std::optional<Bound> bound_;  // guarded by lock_
    bool wanted_ = false;
    std::shared_ptr<FdSource> source_;
    std::shared_ptr<TimerSource> retry_;
    bool closing_ = false;  // a cancelled socket not yet closed
    bool reopenOnceClosed_ = false;
};

}  // namespace mirola
