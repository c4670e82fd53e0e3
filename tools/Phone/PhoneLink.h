#pragma once
// The command-line phone's side of its link while it sends, as a phone keeps
// it: whether the computer answers its heartbeat, the camera and microphone
// switches (the computer's camera switch, the phone's own two), when the
// microphone sends, the computer's launch id, mount requests and record
// orders with the phone's own copy of a take. The picture, sound and
// heartbeat threads share one, behind its lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "CameraCore/Phone/MacLinkPolicy.h"
#include "CameraCore/Phone/MicRules.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "tools/Phone/PhoneMedia.h"

namespace mirola::phonetool {

class PhoneLink {
public:
    struct Setup {
        bool soundAsked = false;
        std::string phoneName;
        std::filesystem::path copies;  // where the phone keeps its copies of takes
        std::function<void(const std::string&)> say;
        std::function<void(const std::string&)> warn;  // what went wrong, apart from the run's story
        std::function<double()> now;                    // seconds of a steady clock; the process's own when empty
    };
    // A computer that has not answered for this long is taken as gone: a
    // copy of its take ends, since it would have given up telling this
    // phone to stop by then.
    static constexpr double goneAfterSeconds = RecordDesk::stopGiveUpSeconds;
    // One answer to the heartbeat ("/mount/next"); status 0 when none came.
    struct Beat {
        int status = 0;
        std::string error;
        std::string body;
        std::map<std::string, std::string> headers;  // names lower-cased
    };

    explicit PhoneLink(Setup setup);

    void heard(const Beat& beat);
    // A picture answered 401: the computer no longer knows this phone.
    void pictureRefused();
    // The phone's own switches, turned over.
    void toggleCamera();
    void toggleMic();

    bool sendsPictures() const;
    bool sendsSound() const;
    bool forgotten() const;
    // The computer answered a heartbeat at least once.
    bool everAnswered() const;
    // The computer is taken as gone: never answered before the phone took it
    // as away, or silent for goneAfterSeconds since its last answer.
    bool computerGone() const;
    // A mount the computer asked for, handed out once.
    std::optional<std::string> takeMount();
    // The computer's app started again since the last call.
    bool takeRestart();
    // The record state header's value for the next heartbeat, while a take
    // is ordered.
    std::optional<std::string> recordState() const;
    // A picture that went out: kept in the copy while one records.
    void sent(const Picture& picture);

private:
    void sayLocked(const std::string& line) const;
    void order(const RecordOrder& order);
    void closeCopy();
    // Ends the copy of a take the computer can no longer stop, keeping what
    // it holds.
    void endCopy(const std::string& why);
    double steadyNow() const;

    const Setup setup_;
    mutable std::mutex lock_;
    MacPresence presence_;
    LinkSwitches switches_;
    MicRule mic_;
    MacLaunchWatch launches_;
    bool sawLaunch_ = false;
    bool restarted_ = false;
    bool computerCameraOff_ = false;
    bool forgotten_ = false;
    std::optional<double> lastAnswer_;     // when a heartbeat was last answered
    std::optional<std::string> failing_;  // why the last heartbeats went unanswered, as told
    std::optional<std::string> mount_;
    // The take ordered, the state told for it, the copy's folder and count.
    std::optional<std::string> take_;
    PhoneRecordState state_ = PhoneRecordState::recording;
    std::optional<std::filesystem::path> copy_;
    uint64_t kept_ = 0;
};

}  // namespace mirola::phonetool
