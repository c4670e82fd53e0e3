#pragma once
// The command-line phone on a USB cable: the phone's end of the cable
// listening on 127.0.0.1 (where usbmuxd tunnels the computer's connection),
// the computer proving its key, and pictures, sound and requests sent over
// the proven link. Calls block the calling thread; the work runs on the
// link's own queue.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Phone/USBApprovals.h"

namespace mirola {
class SerialQueue;
class USBLoopbackListener;
class USBPhoneEnd;
}  // namespace mirola

namespace mirola::phonetool {

class CableLink {
public:
    struct Setup {
        uint16_t port = 8795;
        std::string phoneName;
        std::string phoneID;
        // Computers approved before, kept owner-only beside the phone's state.
        std::string approvalsPath;
        // Lets in a computer that proves a key not approved yet (the owner's
        // yes, given ahead on the command line).
        bool approveNew = false;
    };

    explicit CableLink(Setup setup);
    ~CableLink();
    CableLink(const CableLink&) = delete;
    CableLink& operator=(const CableLink&) = delete;

    // Empty on success, else why the listener could not start.
    std::string start();
    bool waitUp(double seconds);
    bool isUp() const;
    // The status the computer acknowledged; none without an answer in time.
    std::optional<int> sendPicture(const std::string& mount, std::vector<uint8_t> jpeg);
    void sendSound(std::vector<uint8_t> body);
    struct Answer {
        int status = 0;
        std::string body;
    };
    std::optional<Answer> request(const std::string& method, const std::string& path);

private:
    std::vector<USBApprovedMac> loadApprovals() const;
    void saveApprovals(const std::vector<USBApprovedMac>& macs) const;

    Setup setup_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<USBLoopbackListener> listener_;
    std::shared_ptr<USBPhoneEnd> end_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool up_ = false;
};

}  // namespace mirola::phonetool
