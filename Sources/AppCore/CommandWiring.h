#pragma once
// The command routes' services over the app's own: the microphone hub, the
// sound system's device lists, the camera pipeline and the cable bridge.
// The remote-control desk and the recorder book are added by the host
// services, which own the Vantry model and the book.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CameraCore/Link/CommandServices.h"
#include "Platform/AudioHAL/AudioHAL.h"

namespace mirola {

class AudioBridge;
class CameraPipeline;

class HubCommandAccess final : public CommandMicHub {
public:
    // The hub is looked up on each use, so the shared one is made only when
    // a phone first asks.
    explicit HubCommandAccess(std::function<AudioBridge&()> hub);
    HubStatsReading stats() const override;
    bool micActive() const override;
    bool driverMissing() const override;
    void setSession(bool on) override;
    void setDelay(double ms) override;

private:
    std::function<AudioBridge&()> hub_;
};

class AudioHALCommandDevices final : public CommandAudioDevices {
public:
    // callApp: the running call app's name, from the app's call-app watcher;
    // phoneSending: whether a paired phone sends now.
    AudioHALCommandDevices(AudioHAL hal, std::function<std::optional<std::string>()> callApp,
                           std::function<bool()> phoneSending = {});
    std::vector<AudioDeviceReading> inputs() const override;
    std::vector<AudioDeviceReading> outputs() const override;
    std::optional<uint32_t> defaultInput() const override;
    std::optional<uint32_t> defaultOutput() const override;
    std::optional<bool> isRunningSomewhere(uint32_t id) const override;
    std::optional<std::string> callAppRunning() const override;
    std::string phoneMic() const override;

private:
    AudioHAL hal_;
    std::function<std::optional<std::string>()> callApp_;
    std::function<bool()> phoneSending_;
};

class PipelineCommandCamera final : public CommandCamera {
public:
    explicit PipelineCommandCamera(std::function<CameraPipeline&()> pipeline);
    std::optional<std::string> mountTarget() const override;
    bool isStreaming() const override;

private:
    std::function<CameraPipeline&()> pipeline_;
};

namespace CommandWiring {
// The services of the running app: the shared hub, pipeline and cable
// bridge, the process's sound system, and the given call-app and phone readers.
CommandServices appServices(std::function<std::optional<std::string>()> callApp, std::function<bool()> phoneSending);
}  // namespace CommandWiring

}  // namespace mirola
