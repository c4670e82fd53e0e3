// The camera road across real processes: the camera extension mirola-camera
// serving both virtual cameras on a bus socket (a test provider where the
// extension is not built), the app's pipeline (CameraPipeline::shared,
// started as the app starts it, with a gate that admits two test phones) in a
// second process, phones posting JPEGs over TCP, and a camera client reading
// the landscape camera like a call app.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "tests/EndToEnd/Camera/CameraRoad.h"

namespace mirola {
namespace {

using namespace pipelinetest;
using namespace roadtest;

TEST(CameraRoadProcess, ServeCameras) {
    const char* path = std::getenv(socketVariable);
    if (path == nullptr || std::getenv(portFileVariable) != nullptr) GTEST_SKIP() << "a child of another test";
    testkit::serveContractCameras(path, selfExe());
}

// The app's side: the process-wide pipeline on the bus named by
// MIROLA_CAMERA_BUS; its frame port goes to a file for the test.
TEST(CameraRoadProcess, Pipeline) {
    const char* portFile = std::getenv(portFileVariable);
    if (portFile == nullptr) GTEST_SKIP() << "a child of another test";
    CameraPipelineConfig config;
    config.port = 0;
    config.gate = testGate();
    auto& pipeline = CameraPipeline::shared();
    if (const char* scene = std::getenv(sceneVariable)) {
        if (auto s = VantryScene::fromJson(scene)) pipeline.setScene(*s);
    }
    pipeline.start(config);
    ASSERT_TRUE(testkit::waitFor([&] { return pipeline.framePort().has_value(); }));
    const std::string temp = std::string(portFile) + ".tmp";
    std::ofstream(temp) << *pipeline.framePort();
    std::filesystem::rename(temp, portFile);
    for (;;) ::pause();
}

std::function<bool(const PixelBuffer&)> splitPicture(PixelSize canvas, PixelSize picture, RGB8 left, RGB8 right) {
    return [=](const PixelBuffer& b) {
        if (b.width() != canvas.width || b.height() != canvas.height) return false;
        const PixelRect fit = CompositorGeometry::fitRect(picture, canvas);
        const int64_t y = fit.y + fit.h / 2;
        return near(pixelAt(b.data(), b.bytesPerRow(), fit.x + fit.w / 4, y), left) &&
               near(pixelAt(b.data(), b.bytesPerRow(), fit.x + fit.w * 3 / 4, y), right);
    };
}

TEST(CameraRoad, APhonesPictureReachesTheCameraTurnedByItsMountThenThePlaceholder) {
    Road road;
    ASSERT_NE(road.port, 0);
    ASSERT_TRUE(road.queue);
    EXPECT_TRUE(road.sees(colourAt(4, 4, Compositor::cardBackgroundRGB, 6))) << "no phone yet: the card";

    struct Case {
        const char* mount;
        PixelSize picture;
        PixelSize canvas;
    } cases[] = {
        {"lr", {1280, 720}, {1920, 1080}},
        {"pu", {720, 1280}, {1080, 1440}},
    };
    for (const auto& c : cases) {
        const auto jpeg = blocksJpeg(int(c.picture.width), int(c.picture.height), red, blue);
        // A few pictures, as a phone streams: the first may meet a full queue.
        bool seen = false;
        for (int i = 0; i < 30 && !seen; ++i) {
            ASSERT_EQ(postFrame(road.port, tokenFor('a'), jpeg, c.mount), 200);
            seen = road.sees(splitPicture(c.canvas, c.picture, red, blue), 0.1);
        }
        EXPECT_TRUE(seen) << c.mount << ": red left and blue right on " << c.canvas.width << "x" << c.canvas.height;
    }
    EXPECT_EQ(postFrame(road.port, tokenFor('c'), blocksJpeg(64, 64, red, red)), 401) << "an unpaired phone";

    // The phone stops: after its picture has been repeated for 2 s, the card.
    EXPECT_TRUE(road.sees(colourAt(4, 4, Compositor::cardBackgroundRGB, 6), 6)) << "the placeholder card";

    const auto stats = request(road.port, "GET /stats HTTP/1.1\r\nX-Mirola-Token: " + tokenFor('a') + "\r\n\r\n");
    EXPECT_NE(stats.body.find("\"rejectedUnpaired\":1"), std::string::npos) << stats.body;
    EXPECT_NE(stats.body.find("\"lastMount\":\"pu\""), std::string::npos) << stats.body;
}

std::string statsOf(uint16_t port) {
    return request(port, "GET /stats HTTP/1.1\r\nX-Mirola-Token: " + tokenFor('a') + "\r\n\r\n").body;
}

TEST(CameraRoad, NobodyWatchingNothingIsDecodedUntilACallAppOpensTheCamera) {
    Road road({}, false);
    ASSERT_NE(road.port, 0);
    // The extension beats every second with no watcher: 5 s later the sinks stop.
    ASSERT_TRUE(testkit::waitFor([&] { return statsOf(road.port).find("\"sinkRunning\":false") != std::string::npos &&
                                              statsOf(road.port).find("\"watcherState\":\"fresh\"") != std::string::npos; },
                                 10))
        << statsOf(road.port);
    ASSERT_EQ(postFrame(road.port, tokenFor('a'), blocksJpeg(640, 360, red, blue)), 200);
    EXPECT_TRUE(testkit::waitFor([&] { return statsOf(road.port).find("\"frames\":1,") != std::string::npos; }));
    EXPECT_NE(statsOf(road.port).find("\"decodes\":0,"), std::string::npos) << "no decode for nobody";

    road.watch();
    ASSERT_TRUE(road.queue);
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i) {
        ASSERT_EQ(postFrame(road.port, tokenFor('a'), blocksJpeg(1280, 720, red, blue)), 200);
        seen = road.sees(splitPicture({1920, 1080}, {1280, 720}, red, blue), 0.05);
    }
    EXPECT_TRUE(seen) << statsOf(road.port);
}

TEST(CameraRoad, TwoPhonesGiveOneComposedProgram) {
    Road road(R"({"layout":"sideBySide","cameras":["phone-a","phone-b"],"corner":"bottomRight"})");
    ASSERT_NE(road.port, 0);
    ASSERT_TRUE(road.queue);
    const auto a = blocksJpeg(640, 360, red, red);
    const auto b = blocksJpeg(640, 360, blue, blue);
    bool seen = false;
    for (int i = 0; i < 30 && !seen; ++i) {
        ASSERT_EQ(postFrame(road.port, tokenFor('a'), a), 200);
        ASSERT_EQ(postFrame(road.port, tokenFor('b'), b), 200);
        seen = road.sees(
            [](const PixelBuffer& f) {
                return f.width() == 1920 && colourAt(480, 540, red)(f) && colourAt(1440, 540, blue)(f);
            },
            0.1);
    }
    EXPECT_TRUE(seen) << "phone-a on the left, phone-b on the right";
}

}  // namespace
}  // namespace mirola
