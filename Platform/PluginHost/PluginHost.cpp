/*
 * Loads a plug-in library, reads its objects' properties and pulls sound from its input in buffers
 * of fixed size. loadBundle turns a bundle's Info.json into a library path and factory name for
 * load, which obtains the driver and initialises it before anything else is asked of it.
 * InputCapture then ties sample positions to host time through an anchor from the plug-in;
 * nextWake derives from it when a buffer is complete, and runDue runs the cycles that have come
 * due. advanceSimulated drives the same capture and the plug-in's timers on a manual clock.
 */
#include "Platform/PluginHost/PluginHost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace mirola::plugin {

const char* describe(LoadError error) {
    switch (error) {
    case LoadError::none: return "loaded";
    case LoadError::badBundle: return "the bundle does not say how to make the plug-in";
    case LoadError::cannotOpen: return "cannot open the plug-in library";
    case LoadError::noFactory: return "the library exports no such factory";
    case LoadError::refused: return "the factory refused the plug-in type";
    case LoadError::noDriverInterface: return "the plug-in has no driver interface";
    case LoadError::initializeFailed: return "the driver failed to initialise";
    }
    return "unknown";
}

std::string uuidString(const PlugInUUID& uuid) {
    // Room for 32 hex digits, 4 hyphens and the terminator. The digits are upper case, and
    // loadBundle uses the result as a JSON key, so the bundle must spell the type the same way.
    char text[37];
    const uint8_t* b = uuid.bytes;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::unique_ptr<PluginHost> PluginHost::loadBundle(const std::string& bundle, const PlugInSystem* system,
                                                   LoadError* error, std::string* detail) {
    // All faults of the bundle share one error code; only the detail text tells them apart.
    auto fail = [&](std::string text) -> std::unique_ptr<PluginHost> {
        if (error) *error = LoadError::badBundle;
        if (detail) *detail = std::move(text);
        return nullptr;
    };
    const std::filesystem::path contents = std::filesystem::path(bundle) / "Contents";
    const auto infoText = paths::readFile(contents / "Info.json");
    if (!infoText) return fail((contents / "Info.json").string() + " cannot be read");
    // The last argument turns exceptions off, so malformed text yields a discarded value, which
    // the is_object test below rejects together with valid JSON of another kind.
    const auto info = nlohmann::json::parse(*infoText, nullptr, false);
    if (!info.is_object()) return fail("Info.json is not a JSON object");
    // A missing key and a value that is not a string both read as empty, so callers need a single
    // check.
    auto text = [&](const nlohmann::json& object, const std::string& key) -> std::string {
        auto it = object.find(key);
        return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    // The library must sit in the bundle itself, never elsewhere by path.
    const std::string executable = text(info, "executable");
    if (executable.empty() || executable == "." || executable == ".." ||
        executable.find('/') != std::string::npos) {
        return fail("Info.json names no library file in the bundle");
    }
    auto types = info.find("types");
    auto factories = info.find("factories");
    if (types == info.end() || !types->is_object() || factories == info.end() || !factories->is_object()) {
        return fail("Info.json has no types and factories");
    }
    auto made = types->find(uuidString(kAudioServerPlugInTypeUUID));
    if (made == types->end() || !made->is_array()) return fail("no factory makes the plug-in type");
    // The type lists factory identifiers, and the factories object maps each to an exported
    // function name. The first identifier with a usable name decides: its load result is returned
    // even when it is a failure, and later entries are not tried.
    for (const auto& factory : *made) {
        if (!factory.is_string()) continue;
        std::string name = text(*factories, factory.get<std::string>());
        if (!name.empty()) return load((contents / executable).string(), name, system, error, detail);
    }
    return fail("no factory makes the plug-in type");
}

std::unique_ptr<PluginHost> PluginHost::load(const std::string& path, const std::string& factoryName,
                                             const PlugInSystem* system, LoadError* error, std::string* detail) {
    auto fail = [&](LoadError why, std::string text) -> std::unique_ptr<PluginHost> {
        if (error) *error = why;
        if (detail) *detail = std::move(text);
        return nullptr;
    };
    if (error) *error = LoadError::none;
    // RTLD_LOCAL keeps the plug-in's symbols from interposing on the host's.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Read straight away, because dlerror reports the most recent failure and a further dl
        // call could replace it.
        const char* why = dlerror();
        return fail(LoadError::cannotOpen, why ? why : path);
    }
    auto factory = reinterpret_cast<PlugInFactoryFn>(dlsym(library, factoryName.c_str()));
    if (factory == nullptr) return fail(LoadError::noFactory, factoryName);
    void* made = factory(nullptr, &kAudioServerPlugInTypeUUID);
    if (made == nullptr) return fail(LoadError::refused, factoryName);

    // The factory's reference is an IUnknown; ask it for the driver interface.
    auto unknown = static_cast<AudioServerPlugInDriverRef>(made);
    void* driver = nullptr;
    // The answer brings its own reference, so the factory's reference is released whatever the
    // outcome and the driver's is the one kept.
    HRESULT hr = (*unknown)->QueryInterface(made, kAudioServerPlugInDriverInterfaceUUID, &driver);
    (*unknown)->Release(made);
    if (hr != S_OK || driver == nullptr) return fail(LoadError::noDriverInterface, std::to_string(hr));

    std::unique_ptr<PluginHost> host(new PluginHost());
    host->library_ = library;
    // Stored before Initialize is called, so that when it fails the host's destructor releases the
    // driver on the way out.
    host->driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
    host->hostInterface_.system = system;
    OSStatus status = host->ops().Initialize(host->driver_, &host->hostInterface_);
    if (status != kAudioHardwareNoError) return fail(LoadError::initializeFailed, std::to_string(status));
    return host;
}

PluginHost::~PluginHost() {
    if (driver_ != nullptr) ops().Release(driver_);
}

OSStatus PluginHost::read(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data,
                          uint32_t capacity, uint32_t* outSize, uint32_t qualifierSize, const void* qualifier) const {
    // Starts at 0, so a call that fails without touching the size reports no data. The caller must
    // check both status and size, since a success may carry fewer bytes than the capacity.
    uint32_t size = 0;
    OSStatus status =
        ops().GetPropertyData(driver_, object, 0, &address, qualifierSize, qualifier, capacity, &size, data);
    if (outSize) *outSize = size;
    return status;
}

std::optional<uint32_t> PluginHost::readU32(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    uint32_t value = 0;
    uint32_t size = 0;
    // The size must match exactly; a shorter answer would leave part of the value at its initial
    // zero and still look valid.
    if (read(object, address, &value, sizeof value, &size) != kAudioHardwareNoError || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> PluginHost::readString(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address) const {
    PlugInStringRef ref = nullptr;
    uint32_t size = 0;
    if (read(object, address, &ref, sizeof ref, &size) != kAudioHardwareNoError || size != sizeof ref ||
        ref == nullptr) {
        return std::nullopt;
    }
    // The text is copied before the release, which may free the block holding it. Using the stored
    // length rather than a terminator keeps zero bytes inside the text.
    std::string text(ref->bytes, ref->length);
    PlugInStringRelease(ref);
    return text;
}

std::vector<uint32_t> PluginHost::readIDs(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    uint32_t size = 0;
    if (ops().GetPropertyDataSize(driver_, object, 0, &address, 0, nullptr, &size) != kAudioHardwareNoError) {
        return {};
    }
    std::vector<uint32_t> ids(size / sizeof(uint32_t));
    if (ids.empty()) return ids;
    uint32_t written = 0;
    // The list can shrink between the size query and this one, so the result is cut to what was
    // written: room for 3 identifiers and 8 bytes written leaves 2.
    if (read(object, address, ids.data(), uint32_t(ids.size() * sizeof(uint32_t)), &written) !=
        kAudioHardwareNoError) {
        return {};
    }
    ids.resize(written / sizeof(uint32_t));
    return ids;
}

// Asks object 1 for the device list and returns the first device whose name or UID matches in
// full, case included. A device that fails to answer one of the two can still match by the other,
// and no match gives kAudioObjectUnknown.
AudioObjectID PluginHost::findDevice(std::string_view nameOrUID) const {
    for (AudioObjectID device : readIDs(1, address(kAudioPlugInPropertyDeviceList))) {
        auto name = readString(device, address(kAudioObjectPropertyName));
        auto uid = readString(device, address(kAudioDevicePropertyDeviceUID));
        if ((name && *name == nameOrUID) || (uid && *uid == nameOrUID)) return device;
    }
    return kAudioObjectUnknown;
}

// Takes the first stream in the input scope; an empty list and a failed query both end as
// kAudioObjectUnknown.
AudioObjectID PluginHost::inputStream(AudioObjectID device) const {
    auto streams = readIDs(device, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    return streams.empty() ? kAudioObjectUnknown : streams.front();
}

// hostNow must read the same clock as the plug-in's time stamps, in nanoseconds, because
// refreshAnchor subtracts one from the other. A buffer size of 0 becomes 512 frames, as a cycle of
// no frames would never move forward.
InputCapture::InputCapture(PluginHost& host, AudioObjectID device, AudioObjectID stream, uint32_t bufferFrames,
                           std::function<uint64_t()> hostNow, Sink sink)
    : host_(host),
      device_(device),
      stream_(stream),
      bufferFrames_(bufferFrames == 0 ? 512 : bufferFrames),
      hostNow_(std::move(hostNow)),
      sink_(std::move(sink)) {}

InputCapture::~InputCapture() {
    if (running_) stop();
}

OSStatus InputCapture::start() {
    if (running_) return kAudioHardwareNoError;
    AudioStreamBasicDescription format{};
    uint32_t size = 0;
    // An unreadable or implausible format leaves the channel count and rate as they were. The
    // checks above zero matter because the rate is a divisor in nextWake and the channel count
    // sizes the buffer.
    if (host_.read(stream_, PluginHost::address(kAudioStreamPropertyVirtualFormat), &format, sizeof format, &size) ==
            kAudioHardwareNoError &&
        size == sizeof format && format.mChannelsPerFrame > 0 && format.mSampleRate > 0) {
        channels_ = format.mChannelsPerFrame;
        sampleRate_ = format.mSampleRate;
    }
    // Sized only now that the channel count is settled: 512 frames of 2 channels need 1024 floats.
    // The widening to size_t comes before the multiplication.
    buffer_.assign(size_t{bufferFrames_} * channels_, 0.0f);
    host_.ops().AddDeviceClient(host_.driver(), device_, nullptr);
    OSStatus status = host_.ops().StartIO(host_.driver(), device_, 0);
    if (status != kAudioHardwareNoError) {
        host_.ops().RemoveDeviceClient(host_.driver(), device_, nullptr);
        return status;
    }
    running_ = true;
    // Any seed other than 0 now counts as a new clock, so the first refreshAnchor also places
    // nextInput_.
    seed_ = 0;
    if (!refreshAnchor()) return kAudioHardwareNotRunningError;
    return kAudioHardwareNoError;
}

OSStatus InputCapture::stop() {
    if (!running_) return kAudioHardwareNotRunningError;
    running_ = false;
    OSStatus status = host_.ops().StopIO(host_.driver(), device_, 0);
    host_.ops().RemoveDeviceClient(host_.driver(), device_, nullptr);
    return status;
}

bool InputCapture::refreshAnchor() {
    double sample = 0;
    uint64_t hostTime = 0;
    uint64_t seed = 0;
    if (host_.ops().GetZeroTimeStamp(host_.driver(), device_, 0, &sample, &hostTime, &seed) != kAudioHardwareNoError) {
        return false;
    }
    // With an unchanged seed only the anchor moves and nextInput_ is left alone, so successive
    // buffers join without a gap or overlap.
    bool restarted = seed != seed_;
    anchorSample_ = sample;
    anchorHost_ = hostTime;
    if (restarted) {
        // A new clock: the next buffer starts where the clock stands now.
        seed_ = seed;
        uint64_t now = hostNow_();
        // The times are unsigned, so an anchor ahead of now would wrap to a huge span; it counts
        // as no time elapsed instead.
        double elapsed = now > anchorHost_ ? double(now - anchorHost_) : 0.0;
        // Rounded down to a whole frame: at 48000 Hz, 10.01 ms after an anchor at sample 0 is
        // 480.48 frames, so reading starts at 480.
        nextInput_ = std::floor(anchorSample_ + elapsed * sampleRate_ / 1e9);
    }
    return true;
}

// Gives the host time at which the last frame of the next buffer exists, rounded up so that the
// wake never precedes it. With the anchor at sample 0, nextInput_ at 480 and 512 frames at 48000
// Hz, 992 frames end 20666667 ns after the anchor.
uint64_t InputCapture::nextWake() const {
    double end = nextInput_ + bufferFrames_ - anchorSample_;
    return anchorHost_ + uint64_t(std::ceil(end * 1e9 / sampleRate_));
}

void InputCapture::cycle() {
    if (!running_) return;
    // Taken anew in each cycle, so the wake times follow the plug-in's clock when it drifts from
    // the nominal rate.
    refreshAnchor();
    AudioServerPlugInIOCycleInfo info{};
    info.mIOCycleCounter = cycles_;
    info.mNominalIOBufferFrameSize = bufferFrames_;
    info.mInputTime.mSampleTime = nextInput_;
    // nextWake is the end of the buffer, so its length in time is subtracted to reach the start.
    info.mInputTime.mHostTime = nextWake() - uint64_t(bufferFrames_ * 1e9 / sampleRate_);
    info.mCurrentTime.mHostTime = hostNow_();
    auto& ops = host_.ops();
    auto driver = host_.driver();
    Boolean willDo = 0;
    Boolean inPlace = 0;
    ops.WillDoIOOperation(driver, device_, 0, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace);
    // Cleared in each cycle, so a plug-in that declines the operation or fills only part of the
    // buffer yields silence there and not the previous cycle's sound. The sink is called and the
    // position advances in either case.
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    if (willDo) {
        ops.BeginIOOperation(driver, device_, 0, kAudioServerPlugInIOOperationReadInput, bufferFrames_, &info);
        ops.DoIOOperation(driver, device_, stream_, 0, kAudioServerPlugInIOOperationReadInput, bufferFrames_, &info,
                          buffer_.data(), nullptr);
        ops.EndIOOperation(driver, device_, 0, kAudioServerPlugInIOOperationReadInput, bufferFrames_, &info);
    }
    nextInput_ += bufferFrames_;
    ++cycles_;
    if (sink_) sink_(buffer_.data(), bufferFrames_, channels_);
}

void InputCapture::runDue(uint64_t now) {
    // Leaving when nothing is due also keeps the unsigned difference now - nextWake() below from
    // wrapping.
    if (!running_ || nextWake() > now) return;
    const double cycleNs = double(bufferFrames_) * 1e9 / sampleRate_;
    // At least 1, so a buffer longer than the catch-up limit can still run.
    const auto limit = std::max<uint64_t>(1, uint64_t(double(catchUpLimitNs) / cycleNs));
    // The added 1 is the buffer whose wake has just passed. If cycles last 10 ms and the limit
    // comes to 10, being exactly 1 s late gives 101 due, so 91 are skipped and 10 run.
    const auto due = uint64_t(double(now - nextWake()) / cycleNs) + 1;
    if (due > limit) {
        const uint64_t skip = due - limit;
        // Moves by whole buffers, so what is left to read is the newest stretch of sound. The
        // cycle counter stays as it is, since skipped cycles are counted apart.
        nextInput_ += double(skip) * bufferFrames_;
        skipped_ += skip;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", double(skip) * cycleNs / 1e9);
        const std::string cause = stallCause_ ? stallCause_() : std::string("the process or its thread stood still");
        log::info(std::string("Mirola Mic: the plug-in's input was ") + seconds + " s behind (" + cause +
                  "); that much was skipped (" + std::to_string(skip) +
                  " cycles, " + std::to_string(skipped_) + " so far) and it goes on from the newest sound");
    }
    // However the clock moved meanwhile, one call runs no more than this.
    for (uint64_t ran = 0; ran < limit && running_ && nextWake() <= now; ++ran) cycle();
}

// Steps from event to event instead of jumping to the target, so timers and buffers each see the
// clock at their own due time. The capture may be null, in which case only timers run. The clock
// ends at targetNs unless it was already past it.
void advanceSimulated(ManualPlugInSystem& system, InputCapture* capture, uint64_t targetNs) {
    for (;;) {
        std::optional<uint64_t> timer = system.nextTimerDue();
        std::optional<uint64_t> io;
        if (capture != nullptr && capture->running()) io = capture->nextWake();
        uint64_t next = targetNs;
        if (timer && *timer < next) next = *timer;
        if (io && *io < next) next = *io;
        system.setNow(next);
        bool ran = false;
        // Timers first at equal times: the copy pass a tick brings is in
        // place before the buffer that falls due at the same moment.
        if (timer && *timer <= next) {
            system.runDueTimers();
            ran = true;
        }
        if (io && *io <= next) {
            capture->runDue(next);
            ran = true;
        }
        // Reaching the target is not enough to stop: work done there may leave something else due
        // at the same moment, so one more pass must find nothing to run.
        if (!ran && next >= targetNs) return;
    }
}

}  // namespace mirola::plugin
