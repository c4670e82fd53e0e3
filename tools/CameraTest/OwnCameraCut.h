#pragma once
// With several phones in the program, the test pictures fill the camera
// only while the program shows the driver's own phone alone. The driver cuts
// to it through the remote desk on the command port, as a phone may: it
// posts plain pictures (no strip, so nothing of them is measured) until its
// camera is in the desk's list under the name its phone paired with, cuts to
// that camera, and afterwards puts back what the program showed before. A
// phone that stopped stays listed until the user removes it, so the list's
// newcomers do not tell which camera is whose; the name does.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "CameraCore/Link/RemoteControl.h"
#include "tools/CameraTest/FramePoster.h"

namespace mirola {

namespace OwnCamera {
struct Found {
    std::optional<int64_t> camera;  // the driver's, when it can be told
    size_t named = 0;               // cameras of the program with its name
};
// The driver's camera: the one camera of `now` named `name`; of several of
// that name, the one `before` did not list (its phone joined since).
Found find(const std::string& name, const RemoteState& before, const RemoteState& now);
}  // namespace OwnCamera

class OwnCameraCut {
public:
    struct Setup {
        PostTarget post;       // the frame port, with the phone's token
        uint16_t commandPort = 8793;  // on the same host
        std::string phoneName;        // as the phone paired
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
