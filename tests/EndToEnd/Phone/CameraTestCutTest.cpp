// mirola-camera-test as the second phone of the real app's program, beside a
// phone already sending: it cuts the program to its own camera through the
// remote desk, found by its phone's name, so its numbered pictures fill
// "Mirola Camera" and come through in order; afterwards the program shows
// both cameras again. A second run works alike, though the first run's
// camera is still listed.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "CameraCore/TestKit/CamTestReport.h"
#include "tests/EndToEnd/Phone/AppRig.h"
#include "tests/Support/WaitFor.h"
#include "tools/Phone/PhoneHTTP.h"

using namespace mirola;
using namespace mirola::phonetest;

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(CameraTestCut, TheDriverCutsToItsOwnPhoneForTheRunAndBackEveryRun) {
    AppRig rig;
    const std::string first = (rig.home / "first.json").string(), second = (rig.home / "second.json").string();
    ASSERT_FALSE(pairBeforehand(rig.home, {first, second}, {"Desk Phone", "Test Phone"}).empty());
    rig.start();
    const std::string token = tokenOf(second);
    ASSERT_EQ(token.size(), 64u);
    auto state = [&] {
        return phonetool::exchange("127.0.0.1", rig.command, "GET", "/remote/state", {{"X-Mirola-Token", token}});
    };

    ToolRun phone(rig.home, "phone",
                  {MIROLA_PHONE_PATH, "--state", first, "--host", "127.0.0.1", "--command-port", std::to_string(rig.command),
                   "--frame-port", std::to_string(rig.frame), "--pictures", "pattern", "--size", "1280x720", "--fps", "5",
                   "--seconds", "240"});
    ASSERT_TRUE(test::waitFor([&] { return state().body.find("\"n\":1") != std::string::npos; }, 40))
        << state().body << rig.app->err();

    const auto tokenFile = rig.home / "token";
    std::ofstream(tokenFile) << token << "\n";
    const int count = 30;
    const int postFps = 10;
    for (int run = 1; run <= 2; ++run) {
        const std::string name = "run" + std::to_string(run);
        const auto reportFile = rig.home / (name + ".json");
        ToolRun driver(rig.home, name,
                       {MIROLA_CAMERA_TEST_PATH, "--post", "127.0.0.1:" + std::to_string(rig.frame), "--token-file",
                        tokenFile.string(), "--command-port", std::to_string(rig.command), "--phone-name", "Test Phone",
                        "--count", std::to_string(count), "--post-fps", std::to_string(postFps), "--seconds", "3",
                        "--camera", "Mirola Camera", "--output", reportFile.string()});
        const auto exitCode = driver.wait(180);
        ASSERT_TRUE(exitCode.has_value()) << driver.all();
        EXPECT_NE(driver.err().find("alone for the run"), std::string::npos) << name << ": " << driver.err();

        const auto report = CamTestReport::decode(readAll(reportFile));
        ASSERT_TRUE(report) << driver.all();
        // Its pictures filled the camera, in order; nothing of the cut was measured.
        EXPECT_GE(report->stripFrames, 1) << driver.err();
        EXPECT_LE(report->distinctFrames, count) << driver.err();
        EXPECT_NE(driver.err().find(" 0 out of order)"), std::string::npos) << driver.err();
        // The newest picture wins: one still on its way when the next comes
        // is replaced by it. Most come through where a picture takes less
        // than the time between two; on a machine too busy for that, how
        // many did says nothing of the cut.
        const double spacingMs = 1000.0 / postFps;
        const double trip = report->endToEndMs ? report->endToEndMs->p50 : 0;
        if (trip < spacingMs) {
            EXPECT_GE(report->distinctFrames, count / 2) << driver.err();
        } else {
            std::cerr << name << ": a picture took " << trip << " ms on the way (median), longer than the "
                      << spacingMs << " ms between two: on a machine this busy newer pictures replace older ones, so "
                      << "that " << count - report->distinctFrames << " of " << count
                      << " did not come through says nothing of the cut\n";
        }

        // Shown as before: both cameras, none alone.
        const auto after = state();
        EXPECT_NE(after.body.find("\"on\":0"), std::string::npos) << after.body;
        EXPECT_NE(after.body.find("\"n\":2"), std::string::npos) << after.body;
    }
    phone.stop(SIGINT);
    phone.wait(20);
}
