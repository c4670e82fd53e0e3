#pragma once
// The camera road rig shared by the end-to-end camera tests: the camera
// extension (or a test provider) on a bus socket in a temp dir, and the app's
// pipeline in a child process of the test binary. The child tests that host
// the pipeline live in CameraRoadTest.cpp and read these variables.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/CameraCore/Camera/PipelinePictures.h"

namespace mirola::roadtest {

using namespace pipelinetest;

inline constexpr const char* socketVariable = "MIROLA_ROAD_TEST_SOCKET";
inline constexpr const char* portFileVariable = "MIROLA_ROAD_TEST_PORT_FILE";
inline constexpr const char* sceneVariable = "MIROLA_ROAD_TEST_SCENE";

struct Road {
    explicit Road(const std::string& scene = {}, bool watched = true) {
        char templ[] = "/tmp/mirola-road-XXXXXX";
        dir = ::mkdtemp(templ);
        socket = dir + "/camera.sock";
        const std::string portFile = dir + "/port";
#ifdef MIROLA_CAMERA_EXECUTABLE
        // The extension takes frames only from the app program: here, this one.
        provider = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{MIROLA_CAMERA_EXECUTABLE},
            std::vector<std::string>{std::string(mediaio::CameraBus::environmentVariable) + "=" + socket,
                                     "MIROLA_CAMERA_APP_EXECUTABLE=" + selfExe()});
#else
        provider = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{selfExe(), "--gtest_filter=CameraRoadProcess.ServeCameras"},
            std::vector<std::string>{std::string(socketVariable) + "=" + socket});
#endif
        EXPECT_TRUE(testkit::waitFor([&] { return std::filesystem::exists(socket); }));
        std::vector<std::string> env{std::string(portFileVariable) + "=" + portFile,
                                     std::string(mediaio::CameraBus::environmentVariable) + "=" + socket};
        if (!scene.empty()) env.push_back(std::string(sceneVariable) + "=" + scene);
        app = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{selfExe(), "--gtest_filter=CameraRoadProcess.Pipeline"}, env);
        EXPECT_TRUE(testkit::waitFor([&] { return std::filesystem::exists(portFile); }, 10));
        std::ifstream(portFile) >> port;

        if (watched) watch();
    }

    // The camera client: its own connection, as a call app has.
    void watch() {
        client = mediaio::BusClient::connect(socket);
        CameraHAL hal(client);
        std::optional<CameraDevice> device;
        EXPECT_TRUE(testkit::waitFor([&] {
            device = CameraHAL::camera(CameraContract::deviceUID, hal.all());
            return device.has_value();
        }));
        if (!device) return;
        const uint32_t source = hal.streams(device->id).at(0);
        queue = client->copyBufferQueue(source).value;
        EXPECT_EQ(client->startStream(device->id, source), mediaio::status::ok);
    }
    ~Road() {
        queue.reset();
        client.reset();
        app.reset();
        provider.reset();
        std::filesystem::remove_all(dir);
    }

    // The first frame the client sees that `wanted` accepts; each one seen
    // is let go at once, as the camera lends them.
    bool sees(const std::function<bool(const PixelBuffer&)>& wanted, double seconds = 5) {
        return queue && testkit::waitFor(
                            [&] {
                                while (auto s = queue->dequeue()) {
                                    if (s->image && wanted(*s->image)) return true;
                                }
                                return false;
                            },
                            seconds);
    }

    std::string dir;
    std::string socket;
    uint16_t port = 0;
    std::unique_ptr<testkit::ChildProcess> provider;
    std::unique_ptr<testkit::ChildProcess> app;
    std::shared_ptr<mediaio::BusClient> client;
    mediaio::BufferQueueRef queue;
};


}  // namespace mirola::roadtest
