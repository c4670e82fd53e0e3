// The camera test driver on the whole camera road: mirola-camera-test posts
// numbered test pictures to the pipeline's frame port as a paired phone and
// reads the landscape camera from the camera bus as a call app, in its own
// process; its report must show the pictures coming through in order, none
// lost while the road keeps up.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/TestKit/CamTestReport.h"
#include "CameraCore/TestKit/TestPattern.h"
#include "Platform/Clock/Clock.h"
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

// What one picture costs on this machine as it is now (load, sanitizers):
// made by the driver, then decoded and composed by the pipeline; the worst
// of a few runs.
double pictureSeconds() {
    Compositor compositor;
    double worst = 0;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        const double t0 = clocks::uptime();
        const auto jpeg = TestPattern::jpeg(seq, seq, 1280, 720, 0.8);
        if (!jpeg) return 1;
        const auto image = Compositor::decode(*jpeg);
        if (!image || !compositor.compose(*image, PixelSize{1920, 1080})) return 1;
        worst = std::max(worst, clocks::uptime() - t0);
    }
    return worst;
}

int64_t statsNumber(const std::string& stats, const std::string& key) {
    const auto parsed = nlohmann::json::parse(stats, nullptr, false);
    if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_number_integer()) return -1;
    return parsed[key].get<int64_t>();
}

TEST(CameraDriverRoad, NumberedPicturesArriveInOrderOnTheLandscapeCamera) {
    Road road({}, false);  // the driver is the only watcher
    ASSERT_NE(road.port, 0);
    const std::string tokenFile = road.dir + "/token";
    const std::string reportFile = road.dir + "/report.json";
    const std::string errFile = road.dir + "/stderr";
    std::ofstream(tokenFile) << tokenFor('a') << "\n";

    // Up to 15 a second, spaced three pictures' cost apart so the road can keep
    // up on a loaded or sanitized build too; the camera shows each at least
    // twice. Fewer pictures where each takes long: 3 s of them on a quick
    // machine, about 25 s on a slow one.
    const double cost = pictureSeconds();
    const double fps = std::min(1 / (3 * cost), 15.0);
    const int count = std::clamp(static_cast<int>(std::lround(25 * fps)), 5, 45);
    const auto seconds = static_cast<int64_t>(std::ceil(count / fps));
    // The shell only sends the driver's summary line to a file.
    testkit::ChildProcess driver(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$MIROLA_DRIVER_ERR\"", MIROLA_CAMERA_TEST_EXECUTABLE, "--post",
         "127.0.0.1:" + std::to_string(road.port), "--token-file", tokenFile, "--count", std::to_string(count),
         "--post-fps", std::to_string(fps), "--seconds", std::to_string(seconds), "--camera",
         std::string(CameraContract::deviceName), "--output", reportFile},
        {std::string(mediaio::CameraBus::environmentVariable) + "=" + road.socket, "MIROLA_DRIVER_ERR=" + errFile});
    const int exitCode = driver.wait();
    const std::string summary = readAll(errFile) + " (a picture costs " + std::to_string(cost) + " s; posted at " +
                                std::to_string(fps) + " a second)";
    EXPECT_EQ(exitCode, 0) << summary;

    const auto report = CamTestReport::decode(readAll(reportFile));
    ASSERT_TRUE(report) << summary;
    EXPECT_FALSE(report->error) << *report->error;
    ASSERT_TRUE(report->device);
    EXPECT_EQ(report->device->name, std::string(CameraContract::deviceName));
    EXPECT_EQ(report->device->uniqueID, std::string(CameraContract::deviceUID));
    EXPECT_EQ(report->size, (CamTestSize{1920, 1080}));
    EXPECT_EQ(report->stripMismatches, 0) << summary;
    EXPECT_NE(summary.find(" 0 out of order)"), std::string::npos) << summary;
    EXPECT_LE(report->distinctFrames, count) << summary;
    // The camera repeats each picture until the next: more frames than pictures.
    EXPECT_GT(report->deliveredFrames, report->distinctFrames) << summary;
    // The camera's state, read along the run: it beats, and by the end it
    // counts the driver as a watcher.
    ASSERT_TRUE(report->state) << summary;
    ASSERT_GE(report->state->size(), 2u);
    for (const auto& reading : *report->state) {
        EXPECT_TRUE(reading.readable);
        EXPECT_TRUE(reading.watchers && reading.heartbeat) << reading.raw.value_or("");
    }
    EXPECT_GE(report->state->back().watchers.value_or(0), 1);
    EXPECT_GT(report->state->back().heartbeat.value_or(0), report->state->front().heartbeat.value_or(0));

    // None lost while the road keeps up: a picture may only go missing where
    // the road itself counted falling behind, a picture replaced by a newer one
    // before it was decoded or one that met the camera's full queue.
    const std::string stats = request(road.port, "GET /stats HTTP/1.1\r\nX-Mirola-Token: " + tokenFor('a') + "\r\n\r\n").body;
    const int64_t overwritten = statsNumber(stats, "overwritten");
    const int64_t dropped = statsNumber(stats, "dropped");
    ASSERT_GE(overwritten, 0) << stats;
    ASSERT_GE(dropped, 0) << stats;
    EXPECT_EQ(statsNumber(stats, "frames"), count) << stats;
    EXPECT_LE(count - report->distinctFrames, overwritten + dropped) << summary << "\n" << stats;
    EXPECT_LE(report->sequenceGaps, overwritten + dropped) << summary << "\n" << stats;
    // And it kept up for most of them, or the test would prove nothing.
    EXPECT_GE(report->distinctFrames, count / 2) << summary << "\n" << stats;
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
