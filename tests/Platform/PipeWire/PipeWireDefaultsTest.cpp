// The session manager's kept default input as a node's connection reads it,
// on a private PipeWire with WirePlumber and its PulseAudio server: what is
// kept when the node's connection first reads it, and every choice since.
#include "Platform/PipeWire/PipeWireDefaults.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/AudioHAL/PulseAudioSystem.h"
#include "Platform/PipeWire/PipeWireAudioSource.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

TEST(PipeWireDefaults, TheNodeNameOfAValue) {
    struct Case {
        const char* json;
        const char* name;
    } cases[] = {
        {R"({ "name": "mirola_virtual_mic" })", "mirola_virtual_mic"},
        {R"({"name":"alsa_input.usb-0d8c"})", "alsa_input.usb-0d8c"},
        {R"({ "other": { "name": "x" }, "name": "y" })", "y"},
        {R"({ "other": [1, 2], "name": "z" })", "z"},
        {R"({ "name": "a\"b" })", "a\"b"},
        {R"({ "name": 5 })", "5"},
        {R"({ })", ""},
        {R"("mirola_virtual_mic")", ""},
        {R"({ "name": )", ""},
        {R"({ "name)", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? c.json : "(none)");
        EXPECT_EQ(PipeWireDefaults::nodeName(c.json), c.name);
    }
    // Longer than any node name: none, and nothing written past the buffer.
    const std::string longName(4000, 'x');
    EXPECT_EQ(PipeWireDefaults::nodeName(("{ \"name\": \"" + longName + "\" }").c_str()), "");
}

struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;
    bool has(const std::string& name, bool first) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.first == name && s.second == first) return true;
        return false;
    }
};

std::unique_ptr<PipeWireAudioSource> sourceTelling(const test::PrivatePipeWire& pw, Told& told) {
    PipeWireAudioSource::Options options;
    options.name = "mirola_defaults_test";
    options.description = "Defaults Test";
    options.remote = (pw.dir() / "pipewire-0").string();
    options.defaultInput = [&told](const std::string& configured, bool first) {
        std::lock_guard lock(told.mutex);
        told.seen.emplace_back(configured, first);
    };
    std::string why;
    auto source = PipeWireAudioSource::create(options, nullptr, [](float* out, uint32_t frames) {
        std::fill(out, out + frames * 2, 0.0f);
    }, &why);
    EXPECT_TRUE(source) << why;
    return source;
}

TEST(PipeWireDefaults, WhatIsKeptAtFirstAndEveryChoiceSince) {
    if (!test::PrivatePipeWire::installed()) GTEST_SKIP() << "PipeWire is not installed";
    test::PrivatePipeWire pw;
    if (!pw.ready() || !pw.startPulse()) GTEST_SKIP() << "PipeWire or its PulseAudio server cannot start here";
    std::shared_ptr<PulseAudioSystem> pulse;
    std::string why;
    ASSERT_TRUE(test::waitFor([&] { return (pulse = PulseAudioSystem::connect(2.0, &why, pw.pulseServer())) != nullptr; }, 30))
        << why;
    auto listedAs = [&](const std::string& uid) -> std::optional<uint32_t> {
        for (const auto& d : pulse->devices(AudioScope::input).value_or(std::vector<AudioInputDevice>{}))
            if (d.uid == uid) return d.id;
        return std::nullopt;
    };

    Told told;
    auto source = sourceTelling(pw, told);
    ASSERT_TRUE(source);
    // Nothing chosen yet on this new daemon.
    EXPECT_TRUE(test::waitFor([&] { return told.has("", true); }, 30));
    std::optional<uint32_t> id;
    ASSERT_TRUE(test::waitFor([&] { return (id = listedAs("mirola_defaults_test")).has_value(); }, 30));
    // A program chooses it: a write, told as such.
    ASSERT_TRUE(pulse->setDefaultDevice(AudioScope::input, *id));
    EXPECT_TRUE(test::waitFor([&] { return told.has("mirola_defaults_test", false); }, 30));

    // The node goes and comes back on a new connection: the session manager
    // kept it, and says so at the first read.
    source.reset();
    ASSERT_TRUE(test::waitFor([&] { return !listedAs("mirola_defaults_test"); }, 30));
    Told again;
    auto back = sourceTelling(pw, again);
    ASSERT_TRUE(back);
    EXPECT_TRUE(test::waitFor([&] { return again.has("mirola_defaults_test", true); }, 30));
    // And makes it the default again, on its own.
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto now = listedAs("mirola_defaults_test");
            return now && pulse->defaultDevice(AudioScope::input) == now;
        },
        30));
    std::lock_guard lock(again.mutex);
    for (const auto& s : again.seen) EXPECT_TRUE(s.second) << "no write came, yet " << s.first << " was told as one";
}

}  // namespace
}  // namespace mirola
