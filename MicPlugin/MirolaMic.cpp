// MirolaMic: the plug-in that presents the virtual microphone "Mirola Mic"
// (one device, one two-channel 48 kHz input stream) to the plug-in host.
// Plain functions over static data; nothing is ever freed.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "MicPlugin/MicPluginState.h"
#include "MicPlugin/MirolaMicIdentity.h"

namespace mirola::mic {
namespace {

// The three objects form a chain: the plug-in owns the device and the device owns the stream. The
// owner and owned-object answers below spell out that chain, and objectProperty picks a handler by
// these numbers, so a new object needs a change in each of those places.
constexpr AudioObjectID kPlugInID = 1;
constexpr AudioObjectID kDeviceID = 2;
constexpr AudioObjectID kStreamID = 3;

// 7200 frames at 48 kHz are 150 ms. The device reports this for its input side while the stream
// reports 0, because hosts add the two together and would otherwise count the delay twice.
constexpr uint32_t kLatencyFrames = 7200;
// 16384 frames at 48 kHz last about 341 ms. Mirola_GetZeroTimeStamp pairs this count with
// gIO.periodTicks, so the two must describe the same span or the reported clock would run at the
// wrong rate.
constexpr uint32_t kZeroTimeStampPeriod = 16384;
constexpr uint32_t kClockDomain = fourCC("MRM1");
// The host learns of this private selector from the custom property list in deviceProperty; the
// list and the switch there have to use the same value.
constexpr AudioObjectPropertySelector kStatusSelector = fourCC("mrst");
constexpr double kSampleRate = 48000.0;

// The length leaves out the terminating zero. The characters are not copied, so the text must live
// as long as the string data, as a literal does.
constexpr PlugInStringData constant(const char* text) {
    return {1, uint32_t(std::char_traits<char>::length(text)), text};
}
// These need static storage because string() hands out their addresses, which the host goes on
// using after the property call has returned.
constexpr PlugInStringData kManufacturer = constant("Mirola");
constexpr PlugInStringData kDeviceNameString = constant(kDeviceName);
constexpr PlugInStringData kStreamName = constant("Mirola Mic Input");
constexpr PlugInStringData kDeviceUIDString = constant(kDeviceUID);
constexpr PlugInStringData kModelUIDString = constant(kModelUID);
constexpr PlugInStringData kBundleID = constant(kBundleIdentifier);
constexpr PlugInStringData kResourceBundle = constant("");

// Two channels of 4-byte floats make 8 bytes a frame, and one frame a packet makes 8 bytes a
// packet as well. A change to the channels or the sample size has to carry through all of these
// fields.
constexpr AudioStreamBasicDescription kFormat = {
    kSampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};

// Declared ahead because the table below needs the functions' addresses, while their bodies need
// the table to recognise the driver reference.
OSStatus Mirola_Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef);

HRESULT Mirola_QueryInterface(void*, PlugInUUID, void**);
ULONG Mirola_AddRef(void*);
ULONG Mirola_Release(void*);
OSStatus Mirola_CreateDevice(AudioServerPlugInDriverRef, const void*, uint32_t, AudioObjectID*);
OSStatus Mirola_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
OSStatus Mirola_AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const void*);
OSStatus Mirola_RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const void*);
OSStatus Mirola_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, uint64_t, void*);
OSStatus Mirola_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, uint64_t, void*);
Boolean Mirola_HasProperty(AudioServerPlugInDriverRef, AudioObjectID, int32_t, const AudioObjectPropertyAddress*);
OSStatus Mirola_IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID, int32_t,
                                   const AudioObjectPropertyAddress*, Boolean*);
OSStatus Mirola_GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID, int32_t,
                                    const AudioObjectPropertyAddress*, uint32_t, const void*, uint32_t*);
OSStatus Mirola_GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, int32_t, const AudioObjectPropertyAddress*,
                                uint32_t, const void*, uint32_t, uint32_t*, void*);
OSStatus Mirola_SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID, int32_t, const AudioObjectPropertyAddress*,
                                uint32_t, const void*, uint32_t, const void*);
OSStatus Mirola_StartIO(AudioServerPlugInDriverRef, AudioObjectID, uint32_t);
OSStatus Mirola_StopIO(AudioServerPlugInDriverRef, AudioObjectID, uint32_t);
OSStatus Mirola_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, double*, uint64_t*, uint64_t*);
OSStatus Mirola_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, uint32_t, Boolean*, Boolean*);
OSStatus Mirola_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, uint32_t, uint32_t,
                                 const AudioServerPlugInIOCycleInfo*);
OSStatus Mirola_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, uint32_t, uint32_t, uint32_t,
                              const AudioServerPlugInIOCycleInfo*, void*, void*);
OSStatus Mirola_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, uint32_t, uint32_t,
                               const AudioServerPlugInIOCycleInfo*);

// Filled by position, so the order must be that of the interface struct. Several neighbours, such
// as the add and remove client calls, share a signature, and swapping them would still compile.
// The leading null is the interface's reserved slot.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    Mirola_QueryInterface,
    Mirola_AddRef,
    Mirola_Release,
    Mirola_Initialize,
    Mirola_CreateDevice,
    Mirola_DestroyDevice,
    Mirola_AddDeviceClient,
    Mirola_RemoveDeviceClient,
    Mirola_PerformDeviceConfigurationChange,
    Mirola_AbortDeviceConfigurationChange,
    Mirola_HasProperty,
    Mirola_IsPropertySettable,
    Mirola_GetPropertyDataSize,
    Mirola_GetPropertyData,
    Mirola_SetPropertyData,
    Mirola_StartIO,
    Mirola_StopIO,
    Mirola_GetZeroTimeStamp,
    Mirola_WillDoIOOperation,
    Mirola_BeginIOOperation,
    Mirola_DoIOOperation,
    Mirola_EndIOOperation,
};
// A driver reference is a pointer to a pointer to the table, as in COM, so this variable's address
// is the one driver identity the plug-in has.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;
// Kept for the COM calls only: reaching zero triggers nothing, since the table is static.
std::atomic<uint32_t> gRefCount{0};

AudioServerPlugInDriverRef driverRef() { return &gInterfacePtr; }
// Compares addresses without following the pointer, so null or a foreign reference just gives
// false.
bool ours(const void* driver) { return driver == static_cast<const void*>(&gInterfacePtr); }

// The caller's buffer for one property answer.
struct PropertyIO {
    // One handler serves both size and data requests; with null here it sets only written, and
    // capacity is not looked at.
    void* buffer;       // null for a size query
    uint32_t capacity;  // bytes
    uint32_t written = 0;
};

// The size is recorded before any check, which lets a size query end early with the right answer.
// A buffer that is too big is fine: an 8-byte rate in 16 bytes reports 8 written, while a 4-byte
// buffer is refused and left untouched.
OSStatus single(PropertyIO& io, const void* value, uint32_t size) {
    io.written = size;
    if (io.buffer == nullptr) return kAudioHardwareNoError;
    if (io.capacity < size) return kAudioHardwareBadPropertySizeError;
    std::memcpy(io.buffer, value, size);
    return kAudioHardwareNoError;
}

// The answer's size is the size of T, so callers write uint32_t{0} rather than a plain literal or
// a bool to be sure that the host gets 4 bytes.
template <typename T>
OSStatus value(PropertyIO& io, const T& v) {
    return single(io, &v, sizeof v);
}

// The answer is the reference, not the characters, so its size is that of a pointer whatever the
// text's length. The string data must outlive the call.
OSStatus string(PropertyIO& io, const PlugInStringData& s) {
    PlugInStringRef ref = &s;
    return value(io, ref);
}

// Lists answer as many whole items as fit, never a size error.
OSStatus list(PropertyIO& io, const void* items, uint32_t itemSize, uint32_t count) {
    // A size query reports the full list, so a host that allocates that much gets all of it.
    if (io.buffer == nullptr) {
        io.written = itemSize * count;
        return kAudioHardwareNoError;
    }
    // With one 4-byte item, a 10-byte buffer has room for two, so min gives 1 and 4 bytes are
    // written. A 3-byte buffer has room for none and gets success with 0 bytes.
    uint32_t fit = std::min(count, io.capacity / itemSize);
    io.written = fit * itemSize;
    if (fit > 0) std::memcpy(io.buffer, items, io.written);
    return kAudioHardwareNoError;
}

// Tells the host that the property exists and holds nothing, which is not the same as an unknown
// property error.
OSStatus emptyList(PropertyIO& io) {
    io.written = 0;
    return kAudioHardwareNoError;
}

// Whether the class-ID qualifier asks for one of the given classes; no
// qualifier asks for all.
OSStatus qualifierWants(uint32_t size, const void* qualifier, std::initializer_list<AudioClassID> classes,
                        bool* wants) {
    *wants = true;
    if (size == 0 || qualifier == nullptr) return kAudioHardwareNoError;
    // The qualifier is a packed array of 4-byte class IDs, so 6 bytes, say, can't be one. wants is
    // still true on this path; callers return the error before they look at it.
    if (size % 4 != 0) return kAudioHardwareBadPropertySizeError;
    *wants = false;
    for (uint32_t i = 0; i < size / 4; ++i) {
        AudioClassID id;
        // Copied out because the untyped qualifier carries no promise of alignment.
        std::memcpy(&id, static_cast<const unsigned char*>(qualifier) + 4 * i, 4);
        for (AudioClassID c : classes) {
            // One match is enough, and later IDs that don't match leave it set.
            if (id == c) *wants = true;
        }
    }
    return kAudioHardwareNoError;
}

// The qualifier holds a reference to the UID string and the answer is a 4-byte object ID. The size
// is given before the qualifier is checked, so Mirola_HasProperty, which passes none, still finds
// the property.
OSStatus translateUID(PropertyIO& io, uint32_t qualifierSize, const void* qualifier, bool isDevice) {
    io.written = 4;
    if (io.buffer == nullptr) return kAudioHardwareNoError;
    if (qualifierSize != sizeof(PlugInStringRef) || qualifier == nullptr || io.capacity < 4) {
        return kAudioHardwareBadPropertySizeError;
    }
    PlugInStringRef uid;
    std::memcpy(&uid, qualifier, sizeof uid);
    // An unmatched UID is a success that answers kAudioObjectUnknown, not an error. Box and clock
    // device lookups pass isDevice as false and so get that answer for every UID.
    AudioObjectID found = (isDevice && PlugInStringEquals(uid, kDeviceUID)) ? kDeviceID : kAudioObjectUnknown;
    std::memcpy(io.buffer, &found, 4);
    return kAudioHardwareNoError;
}

OSStatus statusString(PropertyIO& io) {
    io.written = sizeof(PlugInStringRef);
    // Size queries stop here, before a string is built that nobody would take.
    if (io.buffer == nullptr) return kAudioHardwareNoError;
    if (io.capacity < sizeof(PlugInStringRef)) return kAudioHardwareBadPropertySizeError;
    // Epoch and mirror end come out of this one load, so they belong together. The shift and the
    // 31-bit mask drop the valid bit: 0x8000000500000064 gives epoch 5 and mirror end 100. The
    // counters are loaded one by one and may come from slightly different moments.
    uint64_t state = gIO.state.load(std::memory_order_acquire);
    char text[512];
    int length = std::snprintf(
        text, sizeof text,
        "attached=%u tries=%u err=%d invalid=%u underruns=%u skips=%u resyncs=%u frames=%llu rw=%u mlock=%d "
        "epoch=%u mirror=%u readend=%u",
        gAttached.load(std::memory_order_relaxed), gAttachTries.load(std::memory_order_relaxed),
        gAttachError.load(std::memory_order_relaxed), gIO.invalid.load(std::memory_order_relaxed),
        gIO.underruns.load(std::memory_order_relaxed), gIO.skips.load(std::memory_order_relaxed),
        gIO.resyncs.load(std::memory_order_relaxed),
        static_cast<unsigned long long>(gIO.frames.load(std::memory_order_relaxed)),
        gWritable.load(std::memory_order_relaxed), gMlockError.load(std::memory_order_relaxed),
        unsigned((state >> 32) & 0x7FFFFFFFu), unsigned(uint32_t(state)),
        gIO.readend.load(std::memory_order_relaxed));
    // snprintf returns the length the full text would have needed, so it is capped at 511, the
    // most the buffer can hold beside its terminator. A negative result means formatting failed
    // and ends in the error below.
    PlugInStringRef ref =
        length > 0 ? PlugInStringCreate(text, uint32_t(std::min<int>(length, sizeof text - 1))) : nullptr;
    if (ref == nullptr) return kAudioHardwareUnspecifiedError;
    // Unlike the static names, this string is made anew for each answer, and the reference goes to
    // the caller without being kept here.
    std::memcpy(io.buffer, &ref, sizeof ref);
    return kAudioHardwareNoError;
}

bool wildcardOrMain(AudioObjectPropertyElement e) {
    return e == kAudioObjectPropertyElementMain || e == kAudioObjectPropertyElementWildcard;
}

OSStatus plugInProperty(const AudioObjectPropertyAddress& a, uint32_t qualifierSize, const void* qualifier,
                        PropertyIO& io) {
    // The plug-in object has no input or output side and no channels, so other scopes and elements
    // are unknown properties here.
    if ((a.mScope != kAudioObjectPropertyScopeGlobal && a.mScope != kAudioObjectPropertyScopeWildcard) ||
        !wildcardOrMain(a.mElement)) {
        return kAudioHardwareUnknownPropertyError;
    }
    static constexpr AudioObjectID devices[] = {kDeviceID};
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: return value(io, kAudioObjectClassID);
    case kAudioObjectPropertyClass: return value(io, kAudioPlugInClassID);
    case kAudioObjectPropertyOwner: return value(io, kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer: return string(io, kManufacturer);
    case kAudioObjectPropertyOwnedObjects: {
        bool wants = true;
        // The generic object class is listed beside the device class because a device is also an
        // object; a host that asks for either one must find it.
        OSStatus s = qualifierWants(qualifierSize, qualifier,
                                    {kAudioObjectClassIDWildcard, kAudioObjectClassID, kAudioDeviceClassID}, &wants);
        if (s != kAudioHardwareNoError) return s;
        return wants ? list(io, devices, 4, 1) : emptyList(io);
    }
    case kAudioPlugInPropertyBoxList:
    // Boxes and clock devices are known list properties, but the plug-in has none.
    case kAudioPlugInPropertyClockDeviceList: return emptyList(io);
    case kAudioPlugInPropertyDeviceList: return list(io, devices, 4, 1);
    case kAudioPlugInPropertyTranslateUIDToDevice: return translateUID(io, qualifierSize, qualifier, true);
    case kAudioPlugInPropertyTranslateUIDToBox:
    case kAudioPlugInPropertyTranslateUIDToClockDevice: return translateUID(io, qualifierSize, qualifier, false);
    case kAudioPlugInPropertyBundleID: return string(io, kBundleID);
    case kAudioPlugInPropertyResourceBundle: return string(io, kResourceBundle);
    default: return kAudioHardwareUnknownPropertyError;
    }
}

// The output scope is accepted for the main element, but the device has no output side, so
// side-dependent answers come back empty, zero or unknown there. Asked for streams, the input
// scope gives 4 bytes with the stream's ID and the output scope gives none.
OSStatus deviceProperty(const AudioObjectPropertyAddress& a, uint32_t qualifierSize, const void* qualifier,
                        PropertyIO& io) {
    const bool outputish =
        a.mScope == kAudioObjectPropertyScopeOutput || a.mScope == kAudioObjectPropertyScopePlayThrough;
    if (wildcardOrMain(a.mElement)) {
        // every scope
    } else if ((a.mElement == 1 || a.mElement == 2) && !outputish) {
        // a channel of the input side
    } else {
        // Elements 1 and 2 are the left and right channels and exist on the input side only, so
        // channel 1 in output scope ends here, as does element 3 in any scope.
        return kAudioHardwareUnknownPropertyError;
    }
    // Global and wildcard count as input because input is the only side there is.
    const bool input = a.mScope == kAudioObjectPropertyScopeGlobal || a.mScope == kAudioObjectPropertyScopeInput ||
                       a.mScope == kAudioObjectPropertyScopeWildcard;
    static constexpr AudioObjectID streams[] = {kStreamID};
    static constexpr AudioObjectID related[] = {kDeviceID};
    static constexpr AudioValueRange rates[] = {{kSampleRate, kSampleRate}};
    static constexpr AudioServerPlugInCustomPropertyInfo custom[] = {
        {kStatusSelector, kAudioServerPlugInCustomPropertyDataTypeCFString, 0}};
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: return value(io, kAudioObjectClassID);
    case kAudioObjectPropertyClass: return value(io, kAudioDeviceClassID);
    case kAudioObjectPropertyOwner: return value(io, kPlugInID);
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyModelName: return string(io, kDeviceNameString);
    case kAudioObjectPropertyManufacturer: return string(io, kManufacturer);
    case kAudioObjectPropertyOwnedObjects: {
        bool wants = true;
        OSStatus s = qualifierWants(qualifierSize, qualifier,
                                    {kAudioObjectClassIDWildcard, kAudioStreamClassID, kAudioObjectClassID}, &wants);
        if (s != kAudioHardwareNoError) return s;
        // The stream is owned through the input side, so both the class filter and the scope have
        // to let it through.
        return (wants && input) ? list(io, streams, 4, 1) : emptyList(io);
    }
    case kAudioObjectPropertyControlList: return emptyList(io);
    case kAudioObjectPropertyCustomPropertyInfoList: return list(io, custom, sizeof custom[0], 1);
    case kAudioDevicePropertyDeviceUID: return string(io, kDeviceUIDString);
    case kAudioDevicePropertyModelUID: return string(io, kModelUIDString);
    case kAudioDevicePropertyTransportType: return value(io, kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: return list(io, related, 4, 1);
    case kAudioDevicePropertyClockDomain: return value(io, kClockDomain);
    case kAudioDevicePropertyDeviceIsAlive: return value(io, uint32_t{1});
    case kAudioDevicePropertyDeviceIsRunning:
        // Any nonzero client count reads as 1. It is a lone value that guards no other data, so a
        // relaxed load is enough.
        return value(io, uint32_t{gIOClientsPublic.load(std::memory_order_relaxed) != 0 ? 1u : 0u});
    case kAudioDevicePropertyDeviceCanBeDefaultDevice: return value(io, uint32_t{input ? 1u : 0u});
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return value(io, uint32_t{0});
    case kAudioDevicePropertyLatency: return value(io, uint32_t{input ? kLatencyFrames : 0u});
    case kAudioDevicePropertyStreams: return input ? list(io, streams, 4, 1) : emptyList(io);
    case kAudioDevicePropertySafetyOffset: return value(io, uint32_t{0});
    case kAudioDevicePropertyNominalSampleRate: return value(io, kSampleRate);
    // A range whose two ends are equal tells the host that 48 kHz is the only rate.
    case kAudioDevicePropertyAvailableNominalSampleRates: return list(io, rates, sizeof rates[0], 1);
    case kAudioDevicePropertyIsHidden: return value(io, uint32_t{0});
    case kAudioDevicePropertyPreferredChannelsForStereo: {
        if (!input) return kAudioHardwareUnknownPropertyError;
        // Channel numbers start at 1 here, in line with the elements accepted above.
        static constexpr uint32_t channels[2] = {1, 2};
        return single(io, channels, sizeof channels);
    }
    case kAudioDevicePropertyPreferredChannelLayout: {
        if (!input) return kAudioHardwareUnknownPropertyError;
        // The tag makes the host read the channel descriptions, so the bitmap is 0 and the count
        // of 2 must match the number of labels that follow.
        static constexpr AudioChannelLayoutStereo layout = {kAudioChannelLayoutTagUseChannelDescriptions,
                                                            0,
                                                            2,
                                                            {{kAudioChannelLabelLeft, 0, {0, 0, 0}},
                                                             {kAudioChannelLabelRight, 0, {0, 0, 0}}}};
        return value(io, layout);
    }
    case kAudioDevicePropertyZeroTimeStampPeriod: return value(io, kZeroTimeStampPeriod);
    case kAudioDevicePropertyWantsControlsRestored:
    // The device has no controls and a single format, so there is nothing for the host to save and
    // restore.
    case kAudioDevicePropertyWantsStreamFormatsRestored: return value(io, uint32_t{0});
    case kStatusSelector: return statusString(io);
    default: return kAudioHardwareUnknownPropertyError;
    }
}

// Elements 0 to 2 pass, meaning the main element and two channels. The wildcard needs its own test
// because it is the largest unsigned value and would fail the comparison with 2.
OSStatus streamProperty(const AudioObjectPropertyAddress& a, PropertyIO& io) {
    if (a.mScope == kAudioObjectPropertyScopeOutput || a.mScope == kAudioObjectPropertyScopePlayThrough ||
        !(a.mElement <= 2 || a.mElement == kAudioObjectPropertyElementWildcard)) {
        return kAudioHardwareUnknownPropertyError;
    }
    static constexpr AudioStreamRangedDescription formats[] = {{kFormat, {kSampleRate, kSampleRate}}};
    switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: return value(io, kAudioObjectClassID);
    case kAudioObjectPropertyClass: return value(io, kAudioStreamClassID);
    case kAudioObjectPropertyOwner: return value(io, kDeviceID);
    case kAudioObjectPropertyName: return string(io, kStreamName);
    case kAudioObjectPropertyOwnedObjects: return emptyList(io);
    case kAudioStreamPropertyIsActive: return value(io, uint32_t{1});
    // In Core Audio, 1 stands for an input stream and 0 for an output stream.
    case kAudioStreamPropertyDirection: return value(io, uint32_t{1});
    case kAudioStreamPropertyTerminalType: return value(io, kAudioStreamTerminalTypeMicrophone);
    // The stream's two channels are therefore device channels 1 and 2, the pair named as preferred
    // for stereo.
    case kAudioStreamPropertyStartingChannel: return value(io, uint32_t{1});
    case kAudioStreamPropertyLatency: return value(io, uint32_t{0});
    case kAudioStreamPropertyVirtualFormat:
    // Both formats are the same, so the samples that readInput writes reach the host with no
    // conversion in between.
    case kAudioStreamPropertyPhysicalFormat: return value(io, kFormat);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: return list(io, formats, sizeof formats[0], 1);
    default: return kAudioHardwareUnknownPropertyError;
    }
}

// The single way into all property answers. The address is checked here because the handlers take
// it by reference; an unknown object gets its own error, so a host can tell it from an unknown
// property.
OSStatus objectProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                        const void* qualifier, PropertyIO& io) {
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    switch (object) {
    case kPlugInID: return plugInProperty(*address, qualifierSize, qualifier, io);
    case kDeviceID: return deviceProperty(*address, qualifierSize, qualifier, io);
    case kStreamID: return streamProperty(*address, io);
    default: return kAudioHardwareBadObjectError;
    }
}

// Runs the real handler without a buffer, so existence, size and data come from the same switch
// and can't drift apart. Callers that only want to know whether a property exists pass null for
// size.
OSStatus sizeQuery(AudioObjectID object, const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                   const void* qualifier, uint32_t* size) {
    PropertyIO io{nullptr, 0};
    OSStatus s = objectProperty(object, address, qualifierSize, qualifier, io);
    if (size) *size = io.written;
    return s;
}

bool deviceGuard(AudioServerPlugInDriverRef driver, AudioObjectID device) {
    return ours(driver) && device == kDeviceID;
}

HRESULT Mirola_QueryInterface(void* driver, PlugInUUID uuid, void** out) {
    if (!ours(driver) || out == nullptr) return E_POINTER;
    // The base interface and the driver interface share one table, so both UUIDs get the same
    // reference. It is counted for the caller, who gives it up through Mirola_Release.
    if (uuid == kIUnknownUUID || uuid == kAudioServerPlugInDriverInterfaceUUID) {
        gRefCount.fetch_add(1, std::memory_order_relaxed);
        *out = driverRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG Mirola_AddRef(void* driver) {
    if (!ours(driver)) return 0;
    return gRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG Mirola_Release(void* driver) {
    if (!ours(driver)) return 0;
    uint32_t count = gRefCount.load(std::memory_order_relaxed);
    // Stops at zero instead of wrapping round to a huge count. A failed exchange reloads count: if
    // two threads release at 1, one takes it to 0, and the other then sees 0, leaves the loop and
    // returns 0.
    while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    return count > 0 ? count - 1 : 0;
}

OSStatus Mirola_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
    if (!ours(driver)) return kAudioHardwareBadObjectError;
    // A null host is passed on as a null system, as the start and stop calls below also do.
    setupOnce(host != nullptr ? host->system : nullptr);
    return kAudioHardwareNoError;
}

// The device is fixed, so the host can neither create nor destroy one.
OSStatus Mirola_CreateDevice(AudioServerPlugInDriverRef, const void*, uint32_t, AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Mirola_DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

// Clients are not recorded; the call only confirms that it names this device. Running state comes
// from the start and stop calls.
OSStatus Mirola_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const void*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Mirola_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const void*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Nothing in this file asks the host for a configuration change, so there is nothing to perform or
// abort.
OSStatus Mirola_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, uint64_t,
                                                 void*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Mirola_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, uint64_t,
                                               void*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Every failure, a null address included, reads as a property that isn't there.
Boolean Mirola_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t,
                           const AudioObjectPropertyAddress* address) {
    if (!ours(driver)) return 0;
    return sizeQuery(object, address, 0, nullptr, nullptr) == kAudioHardwareNoError ? 1 : 0;
}

OSStatus Mirola_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t,
                                   const AudioObjectPropertyAddress* address, Boolean* out) {
    if (!ours(driver)) return kAudioHardwareBadObjectError;
    if (out == nullptr) return kAudioHardwareIllegalOperationError;
    OSStatus s = sizeQuery(object, address, 0, nullptr, nullptr);
    // Known properties all report as not settable, even the few for which Mirola_SetPropertyData
    // accepts the current value. On an error out is left untouched.
    if (s == kAudioHardwareNoError) *out = 0;
    return s;
}

OSStatus Mirola_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t,
                                    const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                    const void* qualifier, uint32_t* out) {
    if (!ours(driver)) return kAudioHardwareBadObjectError;
    if (out == nullptr) return kAudioHardwareIllegalOperationError;
    // The size goes into a local first, so the caller's variable changes only on success.
    uint32_t size = 0;
    OSStatus s = sizeQuery(object, address, qualifierSize, qualifier, &size);
    if (s == kAudioHardwareNoError) *out = size;
    return s;
}

OSStatus Mirola_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, uint32_t* outSize, void* data) {
    if (!ours(driver)) return kAudioHardwareBadObjectError;
    if (outSize == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
    PropertyIO io{data, dataSize};
    OSStatus s = objectProperty(object, address, qualifierSize, qualifier, io);
    // Reports the bytes really written, which for a list can be fewer than the buffer holds.
    if (s == kAudioHardwareNoError) *outSize = io.written;
    return s;
}

OSStatus Mirola_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, const void* data) {
    if (!ours(driver)) return kAudioHardwareBadObjectError;
    // Turns away unknown objects, unknown properties and a null address, which is what allows
    // address to be followed two lines down.
    OSStatus s = sizeQuery(object, address, qualifierSize, qualifier, nullptr);
    if (s != kAudioHardwareNoError) return s;
    const AudioObjectPropertySelector selector = address->mSelector;
    // Accepting changes nothing: only the values already in force are taken.
    if (object == kDeviceID && selector == kAudioDevicePropertyNominalSampleRate) {
        if (dataSize != sizeof(double) || data == nullptr) return kAudioHardwareBadPropertySizeError;
        double rate;
        std::memcpy(&rate, data, sizeof rate);
        // An exact comparison works because a double holds 48000 without rounding.
        return rate == kSampleRate ? kAudioHardwareNoError : kAudioHardwareUnsupportedOperationError;
    }
    if (object == kStreamID &&
        (selector == kAudioStreamPropertyVirtualFormat || selector == kAudioStreamPropertyPhysicalFormat)) {
        if (dataSize != sizeof(AudioStreamBasicDescription) || data == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        AudioStreamBasicDescription f;
        std::memcpy(&f, data, sizeof f);
        // The fields are compared one by one and the reserved field is left out, so its content
        // can't get a matching format refused.
        bool same = f.mSampleRate == kFormat.mSampleRate && f.mFormatID == kFormat.mFormatID &&
                    f.mFormatFlags == kFormat.mFormatFlags && f.mBytesPerPacket == kFormat.mBytesPerPacket &&
                    f.mFramesPerPacket == kFormat.mFramesPerPacket && f.mBytesPerFrame == kFormat.mBytesPerFrame &&
                    f.mChannelsPerFrame == kFormat.mChannelsPerFrame && f.mBitsPerChannel == kFormat.mBitsPerChannel;
        return same ? kAudioHardwareNoError : kAudioHardwareUnsupportedOperationError;
    }
    if (object == kStreamID && selector == kAudioStreamPropertyIsActive) {
        if (dataSize != sizeof(uint32_t) || data == nullptr) return kAudioHardwareBadPropertySizeError;
        uint32_t active;
        std::memcpy(&active, data, sizeof active);
        // The stream is permanently active: any nonzero value restates that and succeeds, while 0
        // asks for a change and is refused.
        return active != 0 ? kAudioHardwareNoError : kAudioHardwareUnsupportedOperationError;
    }
    return kAudioHardwareUnsupportedOperationError;
}

// Carries the status back from the queue, since work functions take one untyped pointer and return
// nothing.
struct StopWork {
    OSStatus status = kAudioHardwareNoError;
};

// Waits for the work to finish before it returns, which Mirola_StopIO relies on: it passes the
// address of a local. Without a queue the work runs directly on the calling thread.
void runOnQueue(void (*work)(void*), void* arg) {
    if (gQueue == nullptr) {
        work(arg);
        return;
    }
    gSystem->queueRunSync(gSystem->context, gQueue, work, arg);
}

OSStatus Mirola_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t) {
    if (!deviceGuard(driver, device)) return kAudioHardwareBadObjectError;
    setupOnce(nullptr);
    // A lambda without captures converts to the plain function pointer that the queue takes;
    // anything it needs has to travel through arg. startOnQueue gives no status, so the host is
    // told of success either way.
    runOnQueue([](void*) { startOnQueue(); }, nullptr);
    return kAudioHardwareNoError;
}

OSStatus Mirola_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t) {
    if (!deviceGuard(driver, device)) return kAudioHardwareBadObjectError;
    setupOnce(nullptr);
    StopWork work;
    runOnQueue([](void* arg) { stopOnQueue(&static_cast<StopWork*>(arg)->status); }, &work);
    // Readable here because the queue run has ended and stopOnQueue has had its chance to change
    // the default.
    return work.status;
}

OSStatus Mirola_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t,
                                 double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed) {
    if (!deviceGuard(driver, device)) return kAudioHardwareBadObjectError;
    // Read first: the acquire keeps the seed and period reads from moving ahead of it. An anchor
    // of 0 means that no clock is running.
    const uint64_t anchor = gIO.anchor.load(std::memory_order_acquire);
    if (anchor == 0 || gSystem == nullptr) return kAudioHardwareNotRunningError;
    const uint64_t seed = gIO.seed.load(std::memory_order_relaxed);
    const uint64_t now = hostNow();
    double sampleTime = 0;
    uint64_t hostTime = anchor;
    // The difference is unsigned and would wrap to a huge value if now were before the anchor. In
    // that case, and when they are equal, the answer is sample 0 at the anchor itself.
    if (now > anchor) {
        // Rounds down to the last whole period that has begun. With an anchor of 5000, 1000 ticks
        // a period and now at 7600, 2.6 becomes 2, giving sample time 32768 at host time 7000.
        // Both are worked out from the anchor on each call, so rounding errors don't pile up from
        // period to period.
        double periods = std::floor(double(now - anchor) / gIO.periodTicks);
        sampleTime = periods * kZeroTimeStampPeriod;
        hostTime = anchor + uint64_t(periods * gIO.periodTicks);
    }
    if (outSampleTime) *outSampleTime = sampleTime;
    if (outHostTime) *outHostTime = hostTime;
    // A changed seed tells the host that the timeline has restarted, so it must not join these
    // times to earlier ones.
    if (outSeed) *outSeed = seed;
    return kAudioHardwareNoError;
}

OSStatus Mirola_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t,
                                  uint32_t operation, Boolean* outWillDo, Boolean* outInPlace) {
    if (!deviceGuard(driver, device)) return kAudioHardwareBadObjectError;
    // Reading input is the one operation claimed here, and the same one is tested for in
    // Mirola_DoIOOperation; a further operation has to be added in both places.
    if (outWillDo) *outWillDo = operation == kAudioServerPlugInIOOperationReadInput ? 1 : 0;
    if (outInPlace) *outInPlace = 1;
    return kAudioHardwareNoError;
}

OSStatus Mirola_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t, uint32_t,
                                 uint32_t, const AudioServerPlugInIOCycleInfo*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus Mirola_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                              uint32_t, uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle,
                              void* mainBuffer, void*) {
    if (!deviceGuard(driver, device) || stream != kStreamID) return kAudioHardwareBadObjectError;
    // Other operations and missing pointers count as success with nothing written, so an odd cycle
    // does not become an IO error.
    if (cycle == nullptr || mainBuffer == nullptr || operation != kAudioServerPlugInIOOperationReadInput) {
        return kAudioHardwareNoError;
    }
    // Runs on the IO thread, so nothing slow or blocking belongs on this path. The cycle's sample
    // time goes along so that the reader can place the request on the timeline that
    // Mirola_GetZeroTimeStamp reports.
    readInput(static_cast<float*>(mainBuffer), frames, cycle->mInputTime.mSampleTime);
    return kAudioHardwareNoError;
}

OSStatus Mirola_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t, uint32_t, uint32_t,
                               const AudioServerPlugInIOCycleInfo*) {
    return deviceGuard(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

}  // namespace
}  // namespace mirola::mic

// The entry point that the host looks up by name: C linkage keeps the name unmangled and default
// visibility exports it even if the build hides other symbols. An unknown or null type gets null
// and takes no reference.
extern "C" __attribute__((visibility("default"))) void* MirolaMic_Create(void*,
                                                                          const mirola::plugin::PlugInUUID* type) {
    using namespace mirola::mic;
    if (type == nullptr || !(*type == kAudioServerPlugInTypeUUID)) return nullptr;
    // The caller starts out holding one reference, as after Mirola_QueryInterface, and gives it
    // back through Mirola_Release.
    gRefCount.fetch_add(1, std::memory_order_relaxed);
    return driverRef();
}
