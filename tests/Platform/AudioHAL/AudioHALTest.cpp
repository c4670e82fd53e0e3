/*
 * Runs AudioHAL against a MemoryAudioSystem that the tests fill and alter by hand. The fixture
 * shares one system between both sides: a test changes devices, defaults or failure switches
 * through sys_ and checks what hal_ reports, or acts through hal_ and checks the changes and
 * listener calls in sys_. The last test stands apart: it has AudioHAL choose a system itself, with
 * the environment pointing at a sound server that cannot be reached.
 */
#include "Platform/AudioHAL/AudioHAL.h"

#include <gtest/gtest.h>

#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

class AudioHALTest : public ::testing::Test {
protected:
    // Each entry gives id, name, UID, input channels and output channels. Device 12 has both
    // directions, so it must show up in both lists; 13 has an empty name and 14 a name beyond
    // ASCII.
    void SetUp() override {
        sys_->addDevice({10, "MacBook Pro Microphone", "BuiltInMic", 1, 0});
        sys_->addDevice({11, "MacBook Pro Speakers", "BuiltInSpeakers", 0, 2});
        sys_->addDevice({12, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
        sys_->addDevice({13, "", "Nameless", 1, 0});
        sys_->addDevice({14, "Ünal’s USB Microphone", "usb-uid", 1, 0});
    }
    // Must stay above hal_: members are initialised in declaration order, and hal_ is built from
    // this pointer.
    std::shared_ptr<MemoryAudioSystem> sys_ = MemoryAudioSystem::create();
    AudioHAL hal_{sys_};
};

TEST_F(AudioHALTest, ListsEachDirectionWithItsOwnChannelsInSystemOrder) {
    const std::vector<AudioInputDevice> inputs{{10, "MacBook Pro Microphone", "BuiltInMic", 1},
                                               {12, "BlackHole 2ch", "BlackHole2ch_UID", 2},
                                               {13, "", "Nameless", 1},
                                               {14, "Ünal’s USB Microphone", "usb-uid", 1}};
    EXPECT_EQ(hal_.allInputs(), inputs);
    const std::vector<AudioInputDevice> outputs{{11, "MacBook Pro Speakers", "BuiltInSpeakers", 2},
                                                {12, "BlackHole 2ch", "BlackHole2ch_UID", 2}};
    EXPECT_EQ(hal_.allOutputs(), outputs);

    // A failed listing comes back from these calls as an empty vector, the same as having no
    // devices.
    sys_->setListFails(true);
    EXPECT_TRUE(hal_.allInputs().empty());
    EXPECT_TRUE(hal_.allOutputs().empty());
}

TEST_F(AudioHALTest, StringProperties) {
    struct Case {
        uint32_t object, selector;
        std::string expected;
    } cases[] = {
        {12, AudioHAL::nameSelector, "BlackHole 2ch"},
        {11, AudioHAL::uidSelector, "BuiltInSpeakers"},  // output-only devices have names too
        {13, AudioHAL::nameSelector, ""},
        {0, AudioHAL::nameSelector, ""},
        {AudioHAL::systemObject, AudioHAL::nameSelector, ""},
        {99, AudioHAL::nameSelector, ""},
        {12, 0x74657374, ""},  // a selector that is not a string
    };
    // An empty result does not tell a nameless device (13) from an unknown object (99) or an
    // unsuitable selector.
    for (const auto& c : cases) EXPECT_EQ(hal_.stringProperty(c.object, c.selector), c.expected) << c.object;
}

TEST_F(AudioHALTest, NamesCompareIgnoringCaseBeyondAscii) {
    EXPECT_TRUE(audioname::contains("Ünal’s USB Microphone", "ÜNAL’S usb"));
    EXPECT_TRUE(audioname::contains("ÜNAL MIC", "ünal"));
    // Only case is folded, not accents: U and ü stay different letters.
    EXPECT_FALSE(audioname::contains("Unal Mic", "ünal"));
}

TEST_F(AudioHALTest, SetDefaultInputByExactUID) {
    EXPECT_FALSE(hal_.setDefaultInput("builtinmic"));  // letter case counts
    EXPECT_FALSE(hal_.defaultInputID());
    EXPECT_FALSE(hal_.setDefaultInput("BuiltInSpeakers"));  // not an input
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), 0u);

    EXPECT_TRUE(hal_.setDefaultInput("BuiltInMic"));
    EXPECT_EQ(hal_.defaultInputID(), 10u);

    // The UID is valid here, so the false comes from the system's refusal, and the earlier
    // default, 10, must survive it.
    sys_->setRefuseDefaults(true);
    EXPECT_FALSE(hal_.setDefaultInput("BlackHole2ch_UID"));
    EXPECT_EQ(hal_.defaultInputID(), 10u);
}

TEST_F(AudioHALTest, ListenersHearDefaultChangesOfTheirDirectionOnly) {
    int inputs = 0, outputs = 0;
    const auto in = sys_->addDefaultDeviceListener(AudioScope::input, [&] { ++inputs; });
    sys_->addDefaultDeviceListener(AudioScope::output, [&] { ++outputs; });
    EXPECT_TRUE(hal_.setDefaultInputID(12));
    EXPECT_TRUE(hal_.setDefaultInputID(12));  // no change, no call
    EXPECT_TRUE(hal_.setDefaultOutputID(11));
    sys_->removeDevice(12);  // the default input vanishes
    // One call for the change to 12 and one for its removal; setting 12 again added none. No other
    // input takes over as default.
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 1);
    EXPECT_FALSE(hal_.defaultInputID());
    sys_->removeListener(in);
    sys_->userSetDefault(AudioScope::input, 10);
    EXPECT_EQ(inputs, 2);
}

// No server at start is no reason to stop looking for one: the system
// waits for the session's server and says so, with no devices meanwhile.
TEST(AudioHALSystemChoiceTest, WithoutAServerTheSessionsServerIsWaitedFor) {
    const char* before = getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the text getenv returned; afterwards the old pointer is
    // only tested for null, to tell unset from empty.
    const std::string saved = before ? before : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/mirola/native", 1);
    log::CaptureLines lines;
    const auto system = AudioHAL::connectSystem(1.0);
    EXPECT_EQ(system->backendName(), "pulseaudio");
    EXPECT_EQ(system->connection(), 0u);
    EXPECT_TRUE(lines.contains("Mirola audio: no sound server answers yet ("));
    EXPECT_FALSE(AudioHAL(system).listInputs());
    if (before) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

}  // namespace
}  // namespace mirola
