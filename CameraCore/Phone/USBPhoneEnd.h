#pragma once
// The phone's end of the cable. Each tunnelled connection from a Mac is
// adopted as a byte stream: the phone waits for the Mac's hello, challenges
// it with 32 random bytes, checks the signed proof against the key in that
// hello, and lets its approvals decide (perhaps asking the owner). A Mac that
// passes becomes the one live Mac; pictures, sound and API requests then go
// to it, and acknowledgements and replies are matched by number, each with a
// deadline. All work runs on the queue the owner gives it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Cable/USBChannel.h"
#include "CameraCore/Phone/USBApprovals.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"

namespace mirola {

class USBPhoneEnd : public std::enable_shared_from_this<USBPhoneEnd> {
    struct Pass {};

public:
    using UpHandler = std::function<void(const USBHello& mac)>;
    using DownHandler = std::function<void()>;
    // A Mac to ask the owner about; none when the question is withdrawn.
    using QuestionHandler = std::function<void(const std::optional<USBHello>& mac)>;
    using ApprovedHandler = std::function<void(const std::vector<USBApprovedMac>& macs)>;
    using FrameDone = std::function<void(std::optional<int> status)>;
    using RequestDone = std::function<void(std::optional<int> status, std::optional<std::vector<uint8_t>> body)>;

    // Half-open connections kept at once; a newer one pushes out the oldest.
    static constexpr size_t maxWaiting = 4;

    // Starts nothing. The clock times the approvals' refusal memory and the
    // channels' silence limit.
    static std::shared_ptr<USBPhoneEnd> create(std::shared_ptr<Queue> queue, USBHello hello,
                                               std::vector<USBApprovedMac> approved,
                                               USBTiming timing = USBTiming::standard(), ClockFn clock = {});
    USBPhoneEnd(Pass, std::shared_ptr<Queue> queue, USBHello hello, std::vector<USBApprovedMac> approved,
                USBTiming timing, ClockFn clock);
    ~USBPhoneEnd();
    USBPhoneEnd(const USBPhoneEnd&) = delete;
    USBPhoneEnd& operator=(const USBPhoneEnd&) = delete;

    // Set before use, or on the queue; called on the queue.
    void setOnUp(UpHandler h) { onUp_ = std::move(h); }
    void setOnDown(DownHandler h) { onDown_ = std::move(h); }
    void setOnQuestion(QuestionHandler h) { onQuestion_ = std::move(h); }
    void setOnApprovedChanged(ApprovedHandler h) { onApprovedChanged_ = std::move(h); }

    // Any thread.
    bool isUp() const;

    // On the queue.
    void adopt(std::shared_ptr<USBByteStream> stream);
    void setForeground(bool foreground);
    void answer(const std::string& key, bool allow);
    void forget(const std::string& key);
    void forgetMac(const std::string& macID);
    void forgetAll();
    void close();
    const USBApprovals& approvals() const { return approvals_; }
    size_t waitingCount() const { return waiting_.size(); }

    // Any thread; the work hops onto the queue. Every completion runs once.
    void sendFrame(std::string mount, std::string thermal, std::string pressure, std::vector<uint8_t> jpeg,
                   FrameDone done);
    void sendMic(std::vector<uint8_t> bytes);
    void request(std::string method, std::string path, RequestDone done);

private:
    struct Link;

    void received(const USBMessage& message, const std::shared_ptr<Link>& link);
    void proven(const USBHello& mac, const std::shared_ptr<Link>& link);
    void bringUp(const std::shared_ptr<Link>& link, const USBHello& mac);
    void lost(const std::shared_ptr<Link>& link);
    void drop(const std::shared_ptr<Link>& link);  // shut down, then lost
    void failWaiting();
    uint32_t nextNumber();
    void reportApproved();

    const std::shared_ptr<Queue> queue_;
    const USBHello hello_;
    const USBTiming timing_;
    const ClockFn clock_;
    UpHandler onUp_;
    DownHandler onDown_;
    QuestionHandler onQuestion_;
    ApprovedHandler onApprovedChanged_;

    mutable std::mutex lock_;
    bool up_ = false;  // guarded by lock_

    // Queue only.
    USBApprovals approvals_;
    bool foreground_ = false;
    std::vector<std::shared_ptr<Link>> waiting_;
    std::shared_ptr<Link> question_;
    std::shared_ptr<Link> live_;
    uint32_t lastNumber_ = 0;
    std::map<uint32_t, FrameDone> frames_;
    std::map<uint32_t, RequestDone> requests_;
};

}  // namespace mirola
