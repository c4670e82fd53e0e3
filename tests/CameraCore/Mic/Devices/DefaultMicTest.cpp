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
        // Our own microphone was withdrawn (a quit, a restart) and the server
        // fell back: not the user's choice, so nothing is forgotten.
        {"held microphone gone", usb, {mirola}, MicRestore::nothingToRestore, usb, true},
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

// A run that ended while holding (killed, or its microphone withdrawn
// first): the next one finds the held microphone gone, then back as the
// default when the server restores it, and gives the remembered one back.
TEST_F(DefaultMicTest, AHoldOfAnEarlierRunIsGivenBackWhenItsMicrophoneReturns) {
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    sys_->removeDevice(mirola);
    sys_->userSetDefault(AudioScope::input, macbook);

    DefaultMic next(AudioHAL(sys_), *defaults_);
    next.noteStartDefault();
    EXPECT_EQ(next.giveBack(), MicRestore::nothingToRestore);
    sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
    sys_->userSetDefault(AudioScope::input, mirola);
    log::CaptureLines lines;
    EXPECT_EQ(next.giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
    EXPECT_TRUE(lines.contains("Mirola mic: default input back on USB Audio Device"));
    EXPECT_EQ(next.handover(), MicHandover{});
}

// At start the server may make our own microphone the default by itself,
// with nothing held: until a phone first sends, the give-back moves it to the
// remembered microphone, else the system's from before, else the best real one.
TEST_F(DefaultMicTest, AtStartOurMicrophoneMadeDefaultWithNoPhoneSendingGoesBack) {
    struct Case {
        const char* what;
        std::optional<std::string> remembered;
        uint32_t atStart;        // the default when the run starts
        uint32_t firstLook;      // the default at the hub's first look
        bool phoneSent;          // a phone sent before the server's move
        std::optional<uint32_t> after;
    } cases[] = {
        {"remembered", "usb-audio-uid", macbook, macbook, false, usb},
        {"the system's microphone from before", std::nullopt, usb, usb, false, usb},
        {"remembered but unplugged: the system's", "airpods-uid", usb, usb, false, usb},
        {"a crashed run's microphone at start, then the server's fallback", std::nullopt, mirola, usb, false, usb},
        {"never a real one seen: the best real one", std::nullopt, mirola, mirola, false, macbook},
        {"a phone sent since the start: left alone", "usb-audio-uid", macbook, macbook, true, mirola},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        if (c.remembered) defaults_->setString("defaultMicReal", *c.remembered);
        DefaultMic run(AudioHAL(sys_), *defaults_);
        sys_->userSetDefault(AudioScope::input, c.atStart);
        run.noteStartDefault();
        sys_->userSetDefault(AudioScope::input, c.firstLook);
        run.giveBack();
        if (c.phoneSent) {
            run.setSending(true);
            run.setSending(false);
        }
        // The server brings our microphone back as the default (unless it
        // already was at the first look).
        if (c.firstLook != mirola) {
            sys_->userSetDefault(AudioScope::input, mirola);
            run.giveBack();
        }
        EXPECT_EQ(defaultInput(), c.after);
        if (c.after != mirola) {
            EXPECT_FALSE(defaults_->contains("defaultMicReal"));
        }
        // Once done, a later choice of our microphone stands.
        sys_->userSetDefault(AudioScope::input, mirola);
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        EXPECT_EQ(defaultInput(), mirola);
    }
}

// At quit, before our microphone goes: the server must not keep it as the
// default to bring back at the next start.
TEST_F(DefaultMicTest, LeavingOurOwnMicrophoneAtQuit) {
    sys_->userSetDefault(AudioScope::input, mirola);
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::nothingToRestore);  // not ours: the user's choice stands
    EXPECT_EQ(defaultInput(), macbook);
    // Held: the ordinary give-back's to move.
    sys_->userSetDefault(AudioScope::input, usb);
    ASSERT_TRUE(mic_->hold(input(mirola)));
    EXPECT_EQ(mic_->leaveOwnMic(), MicRestore::nothingToRestore);
    EXPECT_EQ(mic_->giveBack(), MicRestore::moved);
    EXPECT_EQ(defaultInput(), usb);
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

    // A chosen call microphone name wins over the driver; unknown names hold
    // nothing, and say so, so the hub asks again once one is there.
    defaults_->setString("defaultInputName", "blackhole");
    EXPECT_TRUE(HubInput::holdDefaultMic(*mic_));
    EXPECT_EQ(defaultInput(), blackhole);
    defaults_->setString("defaultInputName", "Nothing Like It");
    EXPECT_FALSE(HubInput::holdDefaultMic(*mic_));
    EXPECT_EQ(defaultInput(), blackhole);
}

// Once our microphone is published, the server may make it the default by
// itself for a moment (a default it remembers): that is given back. What the
// user chooses after that moment stays, though no phone has sent.
TEST_F(DefaultMicTest, AChoiceOfOurMicrophoneAfterItSettledStands) {
    struct Case {
        const char* what;
        double movedAfter;  // seconds after our microphone was published
        std::optional<uint32_t> after;
    } cases[] = {
        {"the server's move at once", 0, macbook},
        {"the server's move a moment later", DefaultMic::settleSeconds - 0.5, macbook},
        {"the user's choice once settled", DefaultMic::settleSeconds + 0.5, mirola},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        addStandardDevices();
        double now = 100;
        DefaultMic run(AudioHAL(sys_), *defaults_, [&] { return now; });
        sys_->userSetDefault(AudioScope::input, macbook);
        run.noteStartDefault();
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        run.ownMicPublished();
        now += c.movedAfter;
        sys_->userSetDefault(AudioScope::input, mirola);
        run.giveBack();
        EXPECT_EQ(defaultInput(), c.after);
        // Later looks leave it as it is.
        now += 60;
        sys_->userSetDefault(AudioScope::input, mirola);
        EXPECT_EQ(run.giveBack(), MicRestore::nothingToRestore);
        EXPECT_EQ(defaultInput(), mirola);
    }
}

}  // namespace
}  // namespace mirola
