#pragma once
// With several phones in the program, the test pictures fill the camera
// only while the program shows the driver's own phone alone. The driver cuts
// to it through the remote desk on the command port, as a phone may: it
// posts plain pictures (no strip, so nothing of them is measured) until its
// camera joins the desk's list, cuts to that camera, and afterwards puts
// back what the program showed before.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "CameraCore/Link/RemoteControl.h"
#include "tools/CameraTest/FramePoster.h"

namespace mirola {

namespace OwnCamera {
// How long the phone's pictures must have been coming before a program of
// one camera, none of them new, counts as its own (a phone already in the
// program when the run began): the desk looks four times a second.
inline constexpr double settleSeconds = 2;
// The driver's camera: the one camera in `now` that `before` did not list
// (by number and name); when none is new and `settled`, the only camera of
// `now`. None when it cannot be told (yet).
std::optional<int64_t> find(const RemoteState& before, const RemoteState& now, bool settled);
}  // namespace OwnCamera

class OwnCameraCut {
public:
    struct Setup {
        PostTarget post;       // the frame port, with the phone's token
        uint16_t commandPort = 8793;  // on the same host
        int64_t width = 1280;
        int64_t height = 720;
        double fps = 10;
        double joinSeconds = 15;  // how long the camera may take to join
    };

    // Cut to the driver's camera; the error when it could not be done.
    static std::variant<OwnCameraCut, std::string> cut(const Setup& setup);

    int64_t camera() const { return camera_; }
    // Shows what the program showed before the cut; the error, or empty.
    std::string restore() const;

private:
    OwnCameraCut(Setup setup, int64_t camera, int64_t before) : setup_(std::move(setup)), camera_(camera), before_(before) {}

    Setup setup_;
    int64_t camera_ = 0;
    int64_t before_ = 0;  // the camera shown alone before, 0 for all
};

}  // namespace mirola
