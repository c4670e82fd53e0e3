#include "CameraCore/Mic/Devices/DefaultMic.h"

#include "CameraCore/Mic/Devices/HubInput.h"
#include "DeviceFixture.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

using Fixture = testing::DeviceFixture;

class DefaultMicTest : public Fixture {
protected:
    void SetUp() override { addStandardDevices(); }
};

TEST_F(DefaultMicTest, HoldRemembersTheRealMicAcrossLaunches) {
    sys_->userSetDefault(AudioScope::input, macbook);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_EQ(defaults_->string("defaultMicReal"), "BuiltInMicrophoneDevice");
    EXPECT_EQ(defaults_->string("defaultMicHeld"), "ex.mirola.mic.device");

    // Holding what already is the default changes nothing.
    const auto changes = sys_->defaultChanges(AudioScope::input);
    EXPECT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(sys_->defaultChanges(AudioScope::input), changes);

    // A later run still knows what to give back.
    DefaultMic again(AudioHAL(sys_), *defaults_);
    EXPECT_EQ(again.handover(), mic_->handover());
    log::CaptureLines lines;
    EXPECT_EQ(again.giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_TRUE(lines.contains("Mirola mic: default input back on MacBook Pro Microphone"));
    EXPECT_FALSE(defaults_->contains("defaultMicReal"));
    EXPECT_FALSE(defaults_->contains("defaultMicHeld"));
}

TEST_F(DefaultMicTest, PhoneAndProductDevicesAreNeverRememberedAsReal) {
    sys_->userSetDefault(AudioScope::input, iphone);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(mic_->handover(), (MicHandover{std::nullopt, "ex.mirola.mic.device"}));

    // Handing to the iPhone remembers a real microphone and holds nothing.
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->handToIPhone(input(iphone)));
    EXPECT_EQ(mic_->handover(), (MicHandover{"usb-audio-uid", std::nullopt}));
    EXPECT_EQ(mic_->restore(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
}

TEST_F(DefaultMicTest, GiveBackCases) {
    struct Case {
        const char* what;
        uint32_t defaultAtStop;  // 0: no default
        std::vector<uint32_t> unplugged;
        MicRestore outcome;
        std::optional<uint32_t> inputAfter;
        bool stillHeld;
    } cases[] = {
        {"held device still default", mirola, {}, MicRestore::moved, airpods, false},
        {"user picked another mic", usb, {}, MicRestore::nothingToRestore, usb, false},
        {"no default at all", 0, {}, MicRestore::nothingToRestore, std::nullopt, false},
        {"remembered mic unplugged: built-in preferred", mirola, {airpods}, MicRestore::moved, macbook, false},
        {"nothing real left: keep waiting", mirola, {airpods, usb, macbook}, MicRestore::nothingToRestore, mirola,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        sys_->addDevice({airpods, "AirPods", "airpods-uid", 1, 0});
        sys_->userSetDefault(AudioScope::input, airpods);
        ASSERT_TRUE(mic_->hold(input(mirola)));
        for (auto id : c.unplugged) sys_->removeDevice(id);
        sys_->userSetDefault(AudioScope::input,
                             c.defaultAtStop ? std::optional<uint32_t>(c.defaultAtStop) : std::nullopt);
        EXPECT_EQ(mic_->giveBack(), c.outcome);
        EXPECT_EQ(defaultInput(), c.inputAfter);
        EXPECT_EQ(mic_->handover().heldUID.has_value(), c.stillHeld);
        EXPECT_EQ(defaults_->contains("defaultMicHeld"), c.stillHeld);
    }
}

TEST_F(DefaultMicTest, RestoreSaysWhatItDid) {
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);
    EXPECT_EQ(mic_->giveBack(), MicRestore::nothingToRestore);

    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    sys_->removeDevice(usb);
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);  // unplugged: kept for later
    EXPECT_EQ(mic_->handover().realMicUID, "usb-audio-uid");

    addStandardDevices();
    sys_->setRefuseDefaults(true);
    EXPECT_EQ(mic_->restore(), MicRestore::failed);
    EXPECT_EQ(mic_->handover().realMicUID, "usb-audio-uid");  // a refused move forgets nothing
    EXPECT_EQ(defaults_->string("defaultMicReal"), "usb-audio-uid");

    sys_->setRefuseDefaults(false);
    EXPECT_EQ(mic_->restore(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
    EXPECT_EQ(mic_->restore(), MicRestore::nothingToRestore);
}

TEST_F(DefaultMicTest, RefusedHoldStillRemembers) {
    sys_->userSetDefault(AudioScope::input, macbook);
    sys_->setRefuseDefaults(true);
    EXPECT_FALSE(mic_->hold(input(mirola)));
    EXPECT_FALSE(mic_->handToIPhone(input(iphone)));
    EXPECT_EQ(mic_->handover().realMicUID, "BuiltInMicrophoneDevice");
}

TEST_F(DefaultMicTest, HubHoldsTheCallMicAndPushesTheIPhoneAway) {
    sys_->userSetDefault(AudioScope::input, macbook);
    log::CaptureLines lines;
    HubInput::holdDefaultMic(*mic_);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_TRUE(lines.contains("Orvanex audio: default input → Mirola Mic"));

    sys_->userSetDefault(AudioScope::input, iphone);
    HubInput::enforceInput(*mic_, false);
    EXPECT_EQ(defaultInput(), iphone);  // nothing busy: the user's choice stands
    HubInput::enforceInput(*mic_, true);
    EXPECT_EQ(defaultInput(), mirola);
    EXPECT_TRUE(lines.contains("Orvanex router: phone busy → Mirola Mic"));

    // A chosen call microphone name wins over the driver; unknown names hold nothing.
    defaults_->setString("defaultInputName", "blackhole");
    HubInput::holdDefaultMic(*mic_);
    EXPECT_EQ(defaultInput(), blackhole);
    defaults_->setString("defaultInputName", "Nothing Like It");
    HubInput::holdDefaultMic(*mic_);
    EXPECT_EQ(defaultInput(), blackhole);
}

}  // namespace
}  // namespace mirola
