/*
 * Adapts the microphone hub, the sound system and the camera pipeline to the interfaces the
 * command routes use. The adapters keep no readings: each call asks the underlying object again
 * and forwards the answer or copies it into plain reading structs. Hub and pipeline are reached
 * through stored functions, called on each use, which appServices binds to the shared instances.
 * appServices also hands over the callbacks for the call app and the phone.
 */
#include "Sources/AppCore/CommandWiring.h"

#include "CameraCore/Cable/USBBridge.h"
#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Mic/Devices/PhoneDevices.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"

namespace mirola {

namespace {
// Keeps the order of the list and passes on only the id and name.
std::vector<AudioDeviceReading> readings(const std::vector<AudioInputDevice>& list) {
    std::vector<AudioDeviceReading> out;
    out.reserve(list.size());
    for (const auto& d : list) out.push_back({d.id, d.name});
    return out;
}
}  // namespace

// The function must not be empty: the methods call hub_ unchecked, and an empty std::function
// throws std::bad_function_call.
HubCommandAccess::HubCommandAccess(std::function<AudioBridge&()> hub) : hub_(std::move(hub)) {}

// Fetches the hub once, so all groups describe the same one, then copies counters, output road,
// mics and ring one after another. These are separate calls, not one snapshot: a packet arriving
// in between may show in a later group and not in an earlier one.
HubStatsReading HubCommandAccess::stats() const {
    AudioBridge& hub = hub_();
    HubStatsReading r;
    const AudioBridge::Counters c = hub.counters();
    r.packets = c.packets;
    r.micActive = c.micActive;
    r.lastPeakDb = c.lastPeakDb;
    r.lastPktBytes = c.lastPktBytes;
    r.minPktBytes = c.minPktBytes;  // the hub already gives 0 until a datagram counted
    r.maxPktBytes = c.maxPktBytes;
    r.pktsPerSec = c.pktsPerSec;
    r.conns = c.conns;
    r.lastSender = c.lastSender;
    r.lastSeq = c.lastSeq;
    r.staleDrops = c.staleDrops;
    r.refused = c.refused;
    r.fullDrops = c.fullDrops;
    r.truncated = c.truncated;
    r.at9216 = c.at9216;

    const MicOutputRoadStats road = hub.outputRoadStats();
    r.engineReady = road.engineReady;
    r.currentDevice = road.currentDevice;
    r.targetDevice = road.targetDevice;
    r.rebuilds = road.rebuilds;
    r.scheduled = road.scheduled;
    r.playing = road.playing;
    r.delayMs = road.delayMs;
    r.backlog = road.backlog;
    r.underruns = road.underruns;

    r.mixing = hub.mixingShown();
    // The braces fill the reading by position, so this order must follow that of the reading's own
    // members. The same holds for the ring's devices below.
    for (const auto& m : hub.micsShown()) r.mics.push_back({m.id, m.level, m.on, m.delayMs, m.autoDelay});

    const AudioBridge::RingStats ring = hub.ringStats();
    PlayoutReading& p = r.playout;
    p.running = ring.running;
    p.delay = ring.delay;
    p.target = ring.target;
    p.need = ring.need;
    p.slack = ring.slack;
    // From here to resampledSamples the values come from the ring's nested stats; the two lateness
    // maxima after them sit on the ring reading itself.
    p.lends = ring.stats.lends;
    p.pauses = ring.stats.pauses;
    p.pauseSamples = ring.stats.pauseSamples;
    p.cuts = ring.stats.cuts;
    p.cutSamples = ring.stats.cutSamples;
    p.gapFills = ring.stats.gapFills;
    p.repeats = ring.stats.repeats;
    p.replacements = ring.stats.replacements;
    p.drops = ring.stats.drops;
    p.steps = ring.stats.steps;
    p.stepSamples = ring.stats.stepSamples;
    p.droppedOwed = ring.stats.droppedOwed;
    p.resampledSamples = ring.stats.resampledSamples;
    p.tickLateMaxMs = ring.tickLateMaxMs;
    p.queueLateMaxMs = ring.queueLateMaxMs;
    // The id stands beside each device's stats, not in them, so it is put in front here.
    for (const auto& [id, d] : ring.devices) {
        p.devices.push_back({id, d.heard, d.synced, d.quantileSamples, d.peakSamples, d.ppm, d.trimSamples,
                             d.wantedTrimSamples, d.pauses, d.drops});
    }
    return r;
}

bool HubCommandAccess::micActive() const { return hub_().micActive(); }
bool HubCommandAccess::driverMissing() const { return hub_().driverMissing(); }
void HubCommandAccess::setSession(bool on) { hub_().setSession(on); }
void HubCommandAccess::setDelay(double ms) { hub_().setDelay(ms); }

AudioHALCommandDevices::AudioHALCommandDevices(AudioHAL hal, std::function<std::optional<std::string>()> callApp,
                                               std::function<bool()> phoneSending)
    : hal_(std::move(hal)), callApp_(std::move(callApp)), phoneSending_(std::move(phoneSending)) {}

std::vector<AudioDeviceReading> AudioHALCommandDevices::inputs() const { return readings(hal_.allInputs()); }
std::vector<AudioDeviceReading> AudioHALCommandDevices::outputs() const { return readings(hal_.allOutputs()); }
std::optional<uint32_t> AudioHALCommandDevices::defaultInput() const { return hal_.defaultInputID(); }
std::optional<uint32_t> AudioHALCommandDevices::defaultOutput() const { return hal_.defaultOutputID(); }
std::optional<bool> AudioHALCommandDevices::isRunningSomewhere(uint32_t id) const { return hal_.isRunningSomewhere(id); }
std::optional<std::string> AudioHALCommandDevices::callAppRunning() const {
    // A missing reader counts as no call app running; calling an empty std::function would throw.
    return callApp_ ? callApp_() : std::nullopt;
}
std::string AudioHALCommandDevices::phoneMic() const {
    // The reader is optional in the constructor, so it is tested before it is called. Without one,
    // or while no phone sends, the name is empty and the device list is not read at all.
    if (!phoneSending_ || !phoneSending_()) return {};
    const auto input = PhoneDevices::input(hal_.allInputs());
    // A phone may be sending while no input in the list is recognised as its microphone; that too
    // gives an empty name.
    return input ? input->name : std::string();
}

PipelineCommandCamera::PipelineCommandCamera(std::function<CameraPipeline&()> pipeline)
    : pipeline_(std::move(pipeline)) {}

std::optional<std::string> PipelineCommandCamera::mountTarget() const {
    // Looked up once, so the scene and the seated devices come from the same pipeline.
    CameraPipeline& pipeline = pipeline_();
    return CameraPipeline::mountTarget(pipeline.scene(), pipeline.seatedDevices());
}

bool PipelineCommandCamera::isStreaming() const { return pipeline_().isStreaming(); }

namespace CommandWiring {

// Nothing shared is touched while the services are built: the lambdas call shared() only when they
// are used. They capture nothing, so the services can be copied and outlive this call.
CommandServices appServices(std::function<std::optional<std::string>()> callApp, std::function<bool()> phoneSending) {
    CommandServices services;
    services.hub = std::make_shared<HubCommandAccess>([]() -> AudioBridge& { return AudioBridge::shared(); });
    services.audioDevices =
        std::make_shared<AudioHALCommandDevices>(AudioHAL(), std::move(callApp), std::move(phoneSending));
    services.camera = std::make_shared<PipelineCommandCamera>([]() -> CameraPipeline& { return CameraPipeline::shared(); });
    // Reads the bridge's status at each call, so a phone plugged in later is seen without building
    // the services again.
    services.cablePhoneID = [] { return USBBridge::shared()->status().phoneID; };
    return services;
}

}  // namespace CommandWiring

}  // namespace mirola
