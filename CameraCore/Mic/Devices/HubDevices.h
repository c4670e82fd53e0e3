#pragma once
// The microphone hub's hooks, implemented over this layer: the default-input
// keeper, the engine output road and the sound system's device lists.
#include <functional>
#include <memory>

#include "CameraCore/Mic/Devices/HubInput.h"
#include "CameraCore/Mic/Hub/MicHooks.h"
#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

class CallAudio;
class DefaultMic;
class EngineOutputRoad;

class HubDefaultInput final : public MicDefaultInput {
public:
    // cameraStreaming: whether the camera pipeline streams (the phone is
    // busy then too); callAudio: who moves the output (may be none);
    // clock: how long the server takes to answer a hold.
    HubDefaultInput(DefaultMic& mic, std::shared_ptr<CallAudio> callAudio, std::function<bool()> cameraStreaming,
                    ClockFn clock = clocks::monotonic());

    bool holdDefaultMic() override;
    void wantHold() override;
    bool holdAgain() override;
    bool followHold() override;
    void setSending(bool sending) override;
    void giveBack() override;
    bool giveBackWaits() override;
    void enforceInput(bool sessionActive) override;
    void fixOutput() override;
    bool hold(const MicAudioDevice& device) override;
    bool busy(bool sessionActive) override;
    bool holding() override;
    void watchChanges(std::function<void()> onChange) override;

private:
    DefaultMic& mic_;
    const std::shared_ptr<CallAudio> callAudio_;
    const std::function<bool()> cameraStreaming_;
    HubInput::DefaultMicHold hold_;  // the watchdog's queue
};

class HubOutputRoad final : public MicOutputRoad {
public:
    explicit HubOutputRoad(std::shared_ptr<EngineOutputRoad> road) : road_(std::move(road)) {}

    void setupEngine() override;
    bool lookDue() const override;
    void checkHealth() override;
    void fill(std::span<const float> mix) override;
    void setDelay(double ms) override;
    MicOutputRoadStats stats() const override;

private:
    const std::shared_ptr<EngineOutputRoad> road_;
};

class HubDeviceList final : public MicDeviceList {
public:
    // pluginInstalled: whether the virtual microphone's plug-in is
    // installed (none: the lists alone tell).
    explicit HubDeviceList(AudioHAL hal, std::function<bool()> pluginInstalled = {})
        : hal_(std::move(hal)), pluginInstalled_(std::move(pluginInstalled)) {}
    ~HubDeviceList() override;

    std::optional<std::vector<MicAudioDevice>> inputs() override;
    std::vector<MicAudioDevice> outputs() override;
    std::optional<uint32_t> defaultInput() override { return hal_.defaultInputID(); }
    std::optional<uint32_t> defaultOutput() override { return hal_.defaultOutputID(); }
    std::optional<bool> isRunningSomewhere(uint32_t id) override { return hal_.isRunningSomewhere(id); }
    std::optional<uint32_t> bufferFrameSize(uint32_t id) override { return hal_.bufferFrameSize(id); }
    void watchChanges(std::function<void()> onChange) override;
    bool changesWatched() override;
    std::optional<bool> driverInstalled() override;

private:
    const AudioHAL hal_;
    const std::function<bool()> pluginInstalled_;
    std::vector<AudioSystem::ListenerToken> listeners_;
};

}  // namespace mirola
