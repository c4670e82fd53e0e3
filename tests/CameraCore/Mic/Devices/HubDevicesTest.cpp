/*
 * Checks that the hub's hooks pass through to the devices behind them. One test drives the
 * default-input, device-list and output-road adapters through their base-class references and
 * reads the effect back, mostly from the in-memory sound system. Its steps share that system and
 * build on one another, so their order matters.
 */
#include "CameraCore/Mic/Devices/HubDevices.h"

#include "CameraCore/Mic/Devices/CallAudio.h"
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"
#include "DeviceFixture.h"
#include "Platform/Dispatch/ManualQueue.h"

namespace mirola {
namespace {

// With no apps listed, the streaming flag alone decides in the test whether the call microphone is
// held.
class NoApps final : public RunningApps {
public:
    std::vector<RunningApp> list() const override { return {}; }
};

class HubDevicesTest : public testing::DeviceFixture {
protected:
    void SetUp() override {
        addStandardDevices();
        sys_->addDevice({phoneNamed + 100, "Ana’s iPhone", "iphone-out", 0, 2});
    }
    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create();
};

// The hub sees the keeper, the road and the lists only through its hooks.
TEST_F(HubDevicesTest, HooksReachTheDevices) {
    bool streaming = false;
    auto calls = CallAudio::create(queue_, *mic_, std::make_shared<NoApps>(), queue_->clock());
    // The flag is captured by reference, so setting it later changes what the adapter sees at its
    // next call.
    HubDefaultInput input(*mic_, calls, [&] { return streaming; });
    MicDefaultInput& hook = input;

    // Calls record the loopback; the phone's own microphone is the default.
    defaults_->setString("defaultInputName", "BlackHole");
    sys_->userSetDefault(AudioScope::input, mirola);
    hook.enforceInput(false);
    EXPECT_EQ(defaultInput(), mirola);  // nothing busy
    streaming = true;
    hook.enforceInput(false);
    EXPECT_EQ(defaultInput(), blackhole);  // the camera streams: the call mic holds
    defaults_->remove("defaultInputName");

    sys_->userSetDefault(AudioScope::input, macbook);
    hook.holdDefaultMic();
    hook.setSending(true);
    EXPECT_TRUE(mic_->sending());
    sys_->userSetDefault(AudioScope::output, phoneNamed + 100);
    hook.fixOutput();
    EXPECT_EQ(hal().defaultOutputID(), speakers);
    hook.setSending(false);
    hook.giveBack();
    EXPECT_EQ(defaultInput(), macbook);
    EXPECT_TRUE(hook.hold({blackhole, "BlackHole 2ch", "BlackHole2ch_UID"}));
    EXPECT_EQ(defaultInput(), blackhole);
    EXPECT_FALSE(hook.hold({speakers, "MacBook Pro Speakers", "BuiltInSpeakerDevice"}));  // not an input

    HubDeviceList list(hal());
    MicDeviceList& devices = list;
    // A missing list counts as empty here and so fails the comparison, as the sound system does
    // have inputs.
    EXPECT_EQ(devices.inputs().value_or(std::vector<MicAudioDevice>{}).size(), hal().allInputs().size());
    EXPECT_EQ(devices.outputs().back(), (MicAudioDevice{phoneNamed + 100, "Ana’s iPhone", "iphone-out"}));
    EXPECT_EQ(devices.defaultOutput(), speakers);
    EXPECT_EQ(devices.bufferFrameSize(mirola), 512u);

    sys_->removeDevice(mirola);  // calls record from the loopback device
    auto road = std::make_shared<EngineOutputRoad>(hal(), *defaults_, [] { return 0.0; });
    HubOutputRoad roadHook(road);
    MicOutputRoad& out = roadHook;
    // Set before the fill, because a change of delay empties the fifo. The road clamps it to 500
    // ms, a hold-back of 24000 samples, so the 480 filled below all stay queued.
    out.setDelay(1e9);
    const std::vector<float> mix(480, 0.5f);
    out.fill(mix);
    out.setupEngine();
    const auto s = out.stats();
    EXPECT_EQ(s.delayMs, 500);
    EXPECT_EQ(s.backlog, 480);
    EXPECT_TRUE(s.engineReady && s.playing);
    EXPECT_EQ(s.targetDevice, uint32_t(blackhole));
}

}  // namespace
}  // namespace mirola
