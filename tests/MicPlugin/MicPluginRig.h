#pragma once
// The real MirolaMic library loaded into the test process on simulated time.
// The plug-in keeps its state for the life of the process, as inside an audio
// server, so one system and one host serve every test of the binary: tests
// look at changes of the counters, never at their absolute values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/PluginHost/PluginHost.h"
#include "tests/MicPlugin/RampSignal.h"

namespace mirola::test {

using namespace mirola::plugin;

inline ManualPlugInSystem& simulatedSystem() {
    static auto* system = new ManualPlugInSystem(1'000'000'000ull);
    return *system;
}

inline PluginHost& micHost() {
    static PluginHost* host = [] {
        LoadError error = LoadError::none;
        std::string detail;
        auto loaded = PluginHost::load(MIROLA_MIC_PLUGIN_PATH, "MirolaMic_Create", simulatedSystem().table(), &error,
                                       &detail);
        if (!loaded) ADD_FAILURE() << describe(error) << ": " << detail;
        return loaded.release();
    }();
    return *host;
}

constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kStream = 3;
constexpr uint64_t kTick = 10'000'000;  // 10 ms in host nanoseconds

// The status property, parsed into its keys.
inline std::map<std::string, long long> micStatus() {
    std::map<std::string, long long> values;
    auto text = micHost().readString(kDevice, PluginHost::address(fourCC("mrst")));
    if (!text) return values;
    std::istringstream in(*text);
    std::string pair;
    while (in >> pair) {
        auto eq = pair.find('=');
        if (eq != std::string::npos) values[pair.substr(0, eq)] = std::stoll(pair.substr(eq + 1));
    }
    return values;
}

// A fresh runtime folder per test, so the ring path is the test's own.
class MicPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-mic-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
        ringPath_ = MicRing::path();
        host_ = &micHost();
    }
    void TearDown() override {
        if (capture_ && capture_->running()) capture_->stop();
        capture_.reset();
        std::filesystem::remove_all(home_);
    }

    // Starts IO through a capture pulling `frames` per cycle; channel 0 is kept.
    void startCapture(uint32_t frames = 512) {
        capture_ = std::make_unique<InputCapture>(
            *host_, kDevice, kStream, frames, [] { return simulatedSystem().now(); },
            [this](const float* samples, uint32_t n, uint32_t channels) {
                for (uint32_t i = 0; i < n; ++i) {
                    recorded_.push_back(samples[i * channels]);
                    if (channels > 1 && samples[i * channels] != samples[i * channels + 1]) ++channelMismatch_;
                }
            });
        ASSERT_EQ(capture_->start(), kAudioHardwareNoError);
    }

    // Runs `ticks` steps of 10 ms; before each, the writer (when given)
    // appends 10 ms of the ramp, as the app's ring clock would.
    void run(int ticks, ShmAudio* writer = nullptr) {
        for (int i = 0; i < ticks; ++i) {
            if (writer) writeRamp(*writer, 480);
            advanceSimulated(simulatedSystem(), capture_.get(), simulatedSystem().now() + kTick);
        }
    }

    void writeRamp(ShmAudio& writer, uint32_t frames) {
        std::vector<float> block(frames);
        for (auto& v : block) v = rampSample(rampNext_++);
        writer.write(block.data(), block.size());
    }

    RampShape shape(size_t from = 0) const {
        std::vector<float> tail(recorded_.begin() + long(std::min(from, recorded_.size())), recorded_.end());
        return shapeOf(toPcm16(tail));
    }

    std::filesystem::path home_;
    std::filesystem::path ringPath_;
    PluginHost* host_ = nullptr;
    std::unique_ptr<InputCapture> capture_;
    std::vector<float> recorded_;
    size_t channelMismatch_ = 0;
    uint64_t rampNext_ = 0;
};

}  // namespace mirola::test
