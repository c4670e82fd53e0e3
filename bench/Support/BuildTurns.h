#pragma once
// For benchmarks that run other builds of the app side by side, taking turns
// round after round: a build's name and program, named on the command line
// as --app NAME=PATH, a build started in a rig's home, and the median of its
// rounds. The benchmark defines MIROLA_CAMERA_PATH (this build's extension).
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/EndToEnd/Phone/AppRig.h"

namespace mirola::bench {

struct AppBuild {
    std::string name;
    std::string app;
};

// The value of --app ("NAME=PATH") added to builds; false when it names none.
inline bool takeApp(const std::string& value, std::vector<AppBuild>& builds) {
    const size_t at = value.find('=');
    if (at == std::string::npos) return false;
    builds.push_back({value.substr(0, at), value.substr(at + 1)});
    return true;
}

// The build's app and this build's camera extension in the rig's home, on
// free ports, the app's environment with `env` added; false (said on
// standard error) when the app does not come up.
inline bool startBuild(phonetest::AppRig& rig, const AppBuild& build, const std::vector<std::string>& env) {
    rig.frame = test::freePort(SOCK_STREAM);
    rig.mic = test::freePort(SOCK_DGRAM);
    rig.command = test::freePort(SOCK_STREAM);
    const std::string home = rig.home.string();
    rig.camera = std::make_unique<phonetest::ToolRun>(
        rig.home, "camera", std::vector<std::string>{MIROLA_CAMERA_PATH},
        std::vector<std::string>{"MIROLA_HOME=" + home, "MIROLA_LOG_SYSLOG=0", "MIROLA_CAMERA_APP_EXECUTABLE=" + build.app});
    std::vector<std::string> appEnv{"MIROLA_HOME=" + home, "HOME=" + home, "MIROLA_LOG_SYSLOG=0",
                                    "MIROLA_FRAME_PORT=" + std::to_string(rig.frame),
                                    "MIROLA_MIC_PORT=" + std::to_string(rig.mic),
                                    "MIROLA_COMMAND_PORT=" + std::to_string(rig.command)};
    appEnv.insert(appEnv.end(), env.begin(), env.end());
    rig.app = std::make_unique<phonetest::ToolRun>(rig.home, "app", std::vector<std::string>{build.app}, appEnv);
    if (test::waitFor([&] { return rig.app->err().find("Mirola command server on :") != std::string::npos; }, 60))
        return true;
    std::fprintf(stderr, "%s: the app did not start:\n%s\n", build.name.c_str(), rig.app->err().c_str());
    return false;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace mirola::bench
