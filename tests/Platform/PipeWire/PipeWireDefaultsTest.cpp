// The session manager's kept default input as a node's connection reads it,
// on a private PipeWire with WirePlumber and its PulseAudio server: what is
// kept when the node's connection first reads it, every choice since, and
// what the session manager writes back from its store as it starts again,
// which is no choice.
#include "Platform/PipeWire/PipeWireDefaults.h"

#include <signal.h>

#include <algorithm>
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
    std::vector<std::pair<std::string, ConfiguredBy>> seen;
    bool has(const std::string& name, ConfiguredBy by) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.first == name && s.second == by) return true;
        return false;
    }
    size_t count(ConfiguredBy by) {
        std::lock_guard lock(mutex);
        return size_t(std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.second == by; }));
    }
};

std::unique_ptr<PipeWireAudioSource> sourceTelling(const test::PrivatePipeWire& pw, Told& told) {
    PipeWireAudioSource::Options options;
    options.name = "mirola_defaults_test";
    options.description = "Defaults Test";
    options.remote = (pw.dir() / "pipewire-0").string();
    options.defaultInput = [&told](const std::string& configured, ConfiguredBy by) {
        std::lock_guard lock(told.mutex);
        told.seen.emplace_back(configured, by);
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
    EXPECT_TRUE(test::waitFor([&] { return told.has("", ConfiguredBy::kept); }, 30));
    std::optional<uint32_t> id;
    ASSERT_TRUE(test::waitFor([&] { return (id = listedAs("mirola_defaults_test")).has_value(); }, 30));
    // A program chooses it (once the session manager made a default of its
    // own, as it does the moment it starts): a write, told as such.
    ASSERT_TRUE(pw.madeDefaultSource("", 30));
    ASSERT_TRUE(pulse->setDefaultDevice(AudioScope::input, *id));
    EXPECT_TRUE(test::waitFor([&] { return told.has("mirola_defaults_test", ConfiguredBy::user); }, 30));

    // The node goes and comes back on a new connection: the session manager
    // kept it, and says so at the first read.
    source.reset();
    ASSERT_TRUE(test::waitFor([&] { return !listedAs("mirola_defaults_test"); }, 30));
    Told again;
    auto back = sourceTelling(pw, again);
    ASSERT_TRUE(back);
    EXPECT_TRUE(test::waitFor([&] { return again.has("mirola_defaults_test", ConfiguredBy::kept); }, 30));
    // And makes it the default again, on its own.
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto now = listedAs("mirola_defaults_test");
            return now && pulse->defaultDevice(AudioScope::input) == now;
        },
        30));
    EXPECT_EQ(again.count(ConfiguredBy::user), 0u) << "no write came, yet one was told";

    // The session manager stops (its metadata goes) and starts again while
    // the node stays: what it kept comes back from its store, which it
    // writes into the new metadata as it starts: no choice either.
    ASSERT_TRUE(test::waitFor([&] { return pw.storedDefaultSource() == "mirola_defaults_test"; }, 30));
    ASSERT_TRUE(pw.stopSessionManager());
    EXPECT_TRUE(test::waitFor([&] { return again.has("", ConfiguredBy::forgotten); }, 30));
    {
        std::lock_guard lock(again.mutex);
        again.seen.clear();
    }
    ASSERT_TRUE(pw.startSessionManager());
    EXPECT_TRUE(test::waitFor([&] { return again.has("mirola_defaults_test", ConfiguredBy::kept); }, 30));
    // Made by the session manager itself: until then a write is taken for
    // its own, from its store (and PipeWire's PulseAudio server names a
    // default of its own pick meanwhile, the same node as like as not).
    EXPECT_TRUE(pw.madeDefaultSource("mirola_defaults_test", 30));
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto now = listedAs("mirola_defaults_test");
            return now && pulse->freshDefaultDevice(AudioScope::input, nullptr) == now;
        },
        30));
    EXPECT_EQ(again.count(ConfiguredBy::user), 0u) << "the session manager's own write was told as a choice";
    // A choice after it is one.
    ASSERT_TRUE(pulse->setDefaultDevice(AudioScope::input, *listedAs("mirola_defaults_test")));
    EXPECT_TRUE(test::waitFor([&] { return again.has("mirola_defaults_test", ConfiguredBy::user); }, 30));

    // The session manager stands still while a program connects to
    // PipeWire's PulseAudio server (which waits on it to set the program
    // up): from then on the daemon tells this connection nothing more of the
    // metadata. A catch-up reads it anew and tells a choice written since as
    // one.
    ASSERT_EQ(::kill(pw.sessionManagerPid(), SIGSTOP), 0);
    EXPECT_FALSE(PulseAudioSystem::connect(2.0, &why, pw.pulseServer())) << "answered while its session manager stood still";
    ASSERT_EQ(::kill(pw.sessionManagerPid(), SIGCONT), 0);
    PipeWireAudioSource::Options other;
    other.name = "mirola_defaults_other";
    other.remote = (pw.dir() / "pipewire-0").string();
    auto otherSource = PipeWireAudioSource::create(other, nullptr, [](float* out, uint32_t frames) {
        std::fill(out, out + frames * 2, 0.0f);
    }, &why);
    ASSERT_TRUE(otherSource) << why;
    std::optional<uint32_t> otherID;
    ASSERT_TRUE(test::waitFor([&] { return (otherID = listedAs("mirola_defaults_other")).has_value(); }, 30));
    // A program chooses it, as a user's tool would: again on a new
    // connection while PipeWire's PulseAudio server refuses one made while
    // the session manager was still catching up.
    EXPECT_TRUE(test::waitFor(
        [&] {
            auto chooser = PulseAudioSystem::connect(5.0, &why, pw.pulseServer());
            return chooser && chooser->setDefaultDevice(AudioScope::input, *otherID, &why);
        },
        30))
        << why;
    ASSERT_TRUE(test::waitFor([&] { return pulse->freshDefaultDevice(AudioScope::input, nullptr) == otherID; }, 30));
    EXPECT_TRUE(test::waitFor(
        [&] { return back->caughtUp(1.0) && again.has("mirola_defaults_other", ConfiguredBy::user); }, 30));
}

}  // namespace
}  // namespace mirola
