#pragma once
// The camera test driver: posts numbered test pictures to a frame port as a
// phone would, reads what a virtual camera delivers from a frame source,
// and writes the camera test report.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CameraCore/TestKit/CamTestReport.h"
#include "CameraCore/TestKit/FrameSource.h"
#include "tools/CameraTest/FramePoster.h"

namespace mirola {

struct CameraTestOptions {
    std::optional<PostTarget> post;  // none: read only
    std::optional<std::string> tokenFile;
    // The command port of the post's host: cut the program to this phone's
    // camera for the run through the remote desk.
    std::optional<uint16_t> commandPort;
    // The name the phone of the token paired with: its camera's name there.
    std::optional<std::string> phoneName;
    int64_t count = -1;  // pictures to post; -1: seconds x fps
    double postFps = 30;  // 0: back to back
    int64_t pictureWidth = 1280;
    int64_t pictureHeight = 720;
    double quality = 0.8;

    std::optional<std::string> frames;  // path or "-"
    std::optional<std::string> camera;  // name or UID of a camera on the camera bus
    int64_t maxFrames = -1;             // camera frames to read; -1: as many as come in time
    RawFrameLayout layout;
    std::optional<std::string> reference;
    int64_t seconds = 10;
    std::string output = "-";

    int64_t pictureCount() const;
    // How long the camera may be read: the planned seconds; while posting, a
    // bound only, since the run reads on until the last picture had its time.
    double cameraSeconds() const;
};

struct CameraTestUsage {
    std::string error;  // empty when help was asked for
};

std::variant<CameraTestOptions, CameraTestUsage> parseCameraTestArguments(const std::vector<std::string>& args);
std::string cameraTestUsage();

// The shared wrapping millisecond clock: the boot clock, which every process
// on the machine reads alike. Never 0, which a strip reads as "no stamp".
uint32_t sharedMilliseconds();

struct CameraTestOutcome {
    CamTestReport report;
    int64_t posted = 0;  // pictures the frame port took
    std::vector<std::string> errors;
    // Strip numbers as they arrived: after the one before, the same again,
    // or behind it; and how many different ones came at all.
    int64_t inOrder = 0;
    int64_t repeated = 0;
    int64_t outOfOrder = 0;
    int64_t distinctNumbers = 0;
};

// Runs one test; the source may be none (posting only).
CameraTestOutcome runCameraTest(const CameraTestOptions& options, FrameSource* source, std::string sourceName,
                                std::optional<std::string> sourceUID = std::nullopt);

// One line for people: arrived, in order, late, repeated and lost.
std::string cameraTestSummary(const CameraTestOutcome& outcome);

// Whole program: arguments to exit code (0 passed, 1 failed, 2 usage).
int cameraTestMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace mirola
