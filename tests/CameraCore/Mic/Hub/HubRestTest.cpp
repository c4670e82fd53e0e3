// The hub's watchdog rests while nothing connected, held or playing needs it,
// and each thing that can give it work wakes it: a datagram on the real
// socket, a change of the sound system, another store writing the defaults
// file (real inotify), the keeper taking the input, pictures while the
// default input is the phone's own microphone. The keeper, device list and
// defaults are the real layer over an in-memory sound system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CameraCore/Mic/Devices/DefaultMic.h"
#include "CameraCore/Mic/Devices/HubDevices.h"
#include "CameraCore/Mic/Hub/PlayoutSkipLog.h"
#include "Platform/AudioHAL/MemoryAudioSystem.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/UdpSocket.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

namespace mirola::test {
namespace {

// `phoneNamed` is named after a phone, as this desktop never lists one: it
// stands for an input that the give-back never falls to (the never-go-back words).
enum : uint32_t { macbook = 10, mirolaMic = 11, usb = 14, speakers = 15, phoneNamed = 13, legacy = 20 };

class HubRest : public ::testing::Test {
protected:
    HubRest() { addDevices(); }
    ~HubRest() override { SerialQueue::settle(socketQueue); }

    void addDevices() {
        sys->addDevice({usb, "USB Audio Device", "usb-audio-uid", 1, 2});
        sys->addDevice({mirolaMic, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
        sys->addDevice({phoneNamed, "Ana’s iPhone Microphone", "iphone-mic-uid", 1, 0});
        sys->addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
        sys->addDevice({speakers, "MacBook Pro Speakers", "BuiltInSpeakerDevice", 0, 2});
        sys->userSetDefault(AudioScope::input, macbook);
        sys->userSetDefault(AudioScope::output, speakers);
    }

    // The rig's own defaults file serves the keeper too, as one standard
    // store serves the whole app.
    void start() {
        rig = std::make_unique<HubRig>(socketQueue, MicPlayout::Tuning{}, std::filesystem::path{}, std::nullopt,
                                       [this](AudioBridge::Setup& setup) {
                                           mic = std::make_unique<DefaultMic>(AudioHAL(sys), *setup.defaults);
                                           setup.defaultInput = std::make_shared<HubDefaultInput>(
                                               *mic, nullptr, [this] { return streaming.load(); });
                                           setup.devices = std::make_shared<HubDeviceList>(AudioHAL(sys));
                                       });
        rig->start();
        rig->advance(1.5);
        ASSERT_TRUE(rig->hub->watchdogResting());
    }
    // Runs the hub queue until cond holds (work arrives from other threads).
    bool runUntil(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            rig->advance(0.001);
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::optional<uint32_t> defaultInput() { return sys->defaultDevice(AudioScope::input); }

    std::shared_ptr<MemoryAudioSystem> sys = MemoryAudioSystem::create();
    std::shared_ptr<SerialQueue> socketQueue = SerialQueue::create("hub-rest-socket");
    std::atomic<bool> streaming{false};
    std::unique_ptr<DefaultMic> mic;  // outlives the rig
    std::unique_ptr<HubRig> rig;
};

TEST_F(HubRest, ADatagramWakesItAndItRestsAgainOnceTheInputIsGivenBack) {
    start();
    auto phone = net::UdpSocket::open({0, true, 0, 0}).socket;
    ASSERT_TRUE(phone);
    const auto datagram = AudioPacket::seal(body(7, 1, std::vector<int16_t>(480, 1000)), tokenOf(0xA1));
    ASSERT_EQ(phone->sendTo(datagram, "127.0.0.1", rig->hub->boundPort()), 0);
    ASSERT_TRUE(runUntil([&] { return defaultInput() == mirolaMic; }));  // the call microphone holds
    EXPECT_FALSE(rig->hub->watchdogResting());
    rig->advance(AudioBridge::giveBackAfter + 1);
    EXPECT_EQ(defaultInput(), macbook);  // given back after the quiet
    EXPECT_FALSE(rig->hub->micActive());
    // A slow machine lets the clock run on while the datagram is waited
    // for: the playout then skips, and the watchdog stays up until the
    // minute's skip line is told.
    for (double waited = 0; !rig->hub->watchdogResting() && waited <= PlayoutSkipLog::leastBetweenLines; waited += 1)
        rig->advance(1);
    EXPECT_TRUE(rig->hub->watchdogResting());
}

// Each change reaches a resting watchdog and it does what the tick does.
TEST_F(HubRest, ChangesOfTheSoundSystemWakeIt) {
    start();
    sys->removeDevice(mirolaMic);
    EXPECT_TRUE(runUntil([&] { return rig->hub->driverMissing(); }));
    sys->addDevice({mirolaMic, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
    EXPECT_TRUE(runUntil([&] { return !rig->hub->driverMissing(); }));
    EXPECT_TRUE(rig->hub->watchdogResting());

    // Held by another part of the app while nobody sends: given back.
    ASSERT_TRUE(mic->hold(*AudioHAL::withID(phoneNamed, AudioHAL(sys).allInputs())));
    EXPECT_TRUE(runUntil([&] { return defaultInput() == macbook && rig->hub->watchdogResting(); }));
}

// A remembered microphone that is unplugged cannot be given back; the
// watchdog rests holding it, and what the user does next decides.
TEST_F(HubRest, AHeldInputWaitsForTheUserAtRest) {
    struct Case {
        const char* what;
        std::function<void(MemoryAudioSystem&)> user;
        uint32_t inputAfter;
        bool stillHeld;
    };
    const Case cases[] = {
        {"the microphone comes back",
         [](MemoryAudioSystem& s) {
             s.addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
         },
         macbook, false},
        {"the user picks another input", [](MemoryAudioSystem& s) { s.userSetDefault(AudioScope::input, phoneNamed); },
         phoneNamed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sys = MemoryAudioSystem::create();
        addDevices();
        sys->removeDevice(usb);  // no other real microphone to fall back on
        start();
        ASSERT_TRUE(mic->hold(*AudioHAL::withID(mirolaMic, AudioHAL(sys).allInputs())));
        sys->removeDevice(macbook);
        ASSERT_TRUE(runUntil([&] { return rig->hub->watchdogResting(); }));
        EXPECT_EQ(mic->handover().heldUID, "ex.mirola.mic.device");
        c.user(*sys);
        EXPECT_TRUE(runUntil([&] { return !mic->handover().heldUID && defaultInput() == c.inputAfter; }));
        EXPECT_TRUE(rig->hub->watchdogResting());
        rig.reset();
        mic.reset();
    }
}

// Another process writing the defaults file: the loop device to fall back on
// when the driver is gone, read again at once.
TEST_F(HubRest, AnotherStoreWritingTheDefaultsWakesIt) {
    sys->removeDevice(mirolaMic);
    sys->addDevice({legacy, "Orvanex Legacy Input", "legacy-uid", 2, 0});
    sys->userSetDefault(AudioScope::input, legacy);
    start();
    EXPECT_TRUE(rig->hub->driverMissing());
    rig->advance(5);
    EXPECT_EQ(defaultInput(), legacy);  // no "BlackHole" to fall back on
    Defaults other(rig->defaults->file());
    other.setString("audioDeviceName", "USB Audio");
    // The old driver's input does not stay the default. (The loop device it
    // moves to is given back to a real microphone at once, as nobody sends.)
    EXPECT_TRUE(runUntil([&] { return defaultInput() != legacy; }));
}

// Pictures ring the activity bell: the camera streaming makes the phone busy,
// and its own microphone ("Mirola Mic") gives way to the call microphone the
// user named apart from it.
TEST_F(HubRest, PicturesWakeItWhenThePhoneMicrophoneIsTheDefault) {
    start();
    rig->defaults->setString("defaultInputName", "USB Audio");
    sys->userSetDefault(AudioScope::input, mirolaMic);
    ASSERT_TRUE(runUntil([&] { return rig->hub->watchdogResting(); }));
    rig->advance(5);
    EXPECT_EQ(defaultInput(), mirolaMic);  // nobody busy: left alone
    log::CaptureLines lines;
    streaming = true;
    ActivityBell::shared().ring();
    EXPECT_TRUE(runUntil([&] { return lines.contains("Orvanex router: phone busy → USB Audio Device"); }));
    EXPECT_NE(defaultInput(), mirolaMic);
}

}  // namespace
}  // namespace mirola::test
