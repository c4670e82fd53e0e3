// The camera test driver on the whole camera road: mirola-camera-test posts
// numbered test pictures to the pipeline's frame port as a paired phone and
// reads the landscape camera from the camera bus as a call app, in its own
// process; its report must show the pictures coming through in order.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CameraCore/TestKit/CamTestReport.h"
#include "tests/EndToEnd/Camera/CameraRoad.h"

namespace mirola {
namespace {

using namespace roadtest;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CameraDriverRoad, NumberedPicturesArriveInOrderOnTheLandscapeCamera) {
    Road road({}, false);  // the driver is the only watcher
    ASSERT_NE(road.port, 0);
    const std::string tokenFile = road.dir + "/token";
    const std::string reportFile = road.dir + "/report.json";
    const std::string errFile = road.dir + "/stderr";
    std::ofstream(tokenFile) << tokenFor('a') << "\n";

    constexpr int count = 45;  // 3 s at 15 a second; the camera shows each about twice
    // The shell only sends the driver's summary line to a file.
    testkit::ChildProcess driver(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$MIROLA_DRIVER_ERR\"", MIROLA_CAMERA_TEST_EXECUTABLE, "--post",
         "127.0.0.1:" + std::to_string(road.port), "--token-file", tokenFile, "--count", std::to_string(count),
         "--post-fps", "15", "--seconds", "3", "--camera", std::string(CameraContract::deviceName), "--output",
         reportFile},
        {std::string(mediaio::CameraBus::environmentVariable) + "=" + road.socket, "MIROLA_DRIVER_ERR=" + errFile});
    const int exitCode = driver.wait();
    const std::string summary = readAll(errFile);
    EXPECT_EQ(exitCode, 0) << summary;

    const auto report = CamTestReport::decode(readAll(reportFile));
    ASSERT_TRUE(report) << summary;
    EXPECT_FALSE(report->error) << *report->error;
    ASSERT_TRUE(report->device);
    EXPECT_EQ(report->device->name, std::string(CameraContract::deviceName));
    EXPECT_EQ(report->device->uniqueID, std::string(CameraContract::deviceUID));
    EXPECT_EQ(report->size, (CamTestSize{1920, 1080}));
    // 4 s of reading at the camera's 30 a second; a few frames of slack for start-up.
    EXPECT_GE(report->deliveredFrames, 90) << summary;
    EXPECT_GE(report->stripFrames, count) << summary;
    EXPECT_EQ(report->stripMismatches, 0) << summary;
    // The frame port may drop a picture that meets a full queue: at most 3 of 45.
    EXPECT_GE(report->distinctFrames, count - 3) << summary;
    EXPECT_LE(report->distinctFrames, count) << summary;
    EXPECT_LE(report->sequenceGaps, 3) << summary;
    EXPECT_NE(summary.find(" 0 out of order)"), std::string::npos) << summary;
}

TEST(CameraDriverRoad, ACameraNotOnTheBusFailsAtOnce) {
    Road road({}, false);
    const std::string errFile = road.dir + "/stderr";
    testkit::ChildProcess driver({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$MIROLA_DRIVER_ERR\"",
                                  MIROLA_CAMERA_TEST_EXECUTABLE, "--camera", "No Such Camera", "--seconds", "30"},
                                 {std::string(mediaio::CameraBus::environmentVariable) + "=" + road.socket,
                                  "MIROLA_DRIVER_ERR=" + errFile});
    EXPECT_EQ(driver.wait(), 1);
    EXPECT_NE(readAll(errFile).find("no camera named No Such Camera"), std::string::npos) << readAll(errFile);
}

}  // namespace
}  // namespace mirola
