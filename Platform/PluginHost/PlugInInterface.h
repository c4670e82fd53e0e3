/*
 * Sets the binary contract between host and plug-in and keeps no state of its own. Control runs
 * from the factory through QueryInterface to the driver table, whose Initialize receives a host
 * interface that may carry a PlugInSystem. Questions about an object then pair its number with an
 * AudioObjectPropertyAddress, while sound needs StartIO first and afterwards GetZeroTimeStamp to
 * tie sample positions to host time. Both sides must agree on struct sizes, which several
 * static_asserts pin, and on who frees a string, which its isConstant field decides.
 */
#pragma once
// The audio plug-in interface shared by Mirola's plug-in host and the plug-ins
// it loads (MirolaMic). A plug-in is a shared library exporting one factory;
// the factory hands out a driver reference, a pointer to a pointer to a table
// of operations. Objects are numbered, and everything about them is read
// through properties addressed by (selector, scope, element). Sound flows by
// the host calling the IO operations on its audio clock.
//
// The layout of every struct is part of the binary interface between host and
// plug-in: only ever append.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace mirola::plugin {

using OSStatus = int32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;
using AudioObjectID = uint32_t;
using AudioClassID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using Boolean = uint8_t;

// Four-character codes are the big-endian value of their ASCII letters.
constexpr uint32_t fourCC(const char (&s)[5]) {
    // Each letter passes through uint8_t before it is widened, because a plain char may be signed
    // and a set top bit would then spread over the higher bytes. The parameter is an array of
    // exactly five, so a code of three or five letters does not compile. For example "stop"
    // becomes 0x73746F70.
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Results of the driver operations.
constexpr OSStatus kAudioHardwareNoError = 0;
// ASCII letters stay below 0x80, so these codes survive the cast to a signed type as positive
// numbers. A caller must therefore compare with kAudioHardwareNoError; a test for a negative
// status would miss all of them.
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCC("unop"));

// COM-style results of QueryInterface.
constexpr HRESULT S_OK = 0;
// These values do not fit a positive int32_t, so the cast turns them negative: 0x80000002 becomes
// -2147483646. A failed HRESULT is thus below zero, the reverse of the driver's OSStatus errors,
// and shows up that way when it is printed as a decimal number.
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x80000002u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);
constexpr HRESULT E_POINTER = HRESULT(0x80000005u);

// Holds nothing but bytes, so there is no padding and no byte order to settle, and memcmp sees
// exactly the identity. The bytes stand in the order in which the text form of the UUID prints
// them.
struct PlugInUUID {
    uint8_t bytes[16];
    friend bool operator==(const PlugInUUID& a, const PlugInUUID& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
};

// The standard COM base interface.
constexpr PlugInUUID kIUnknownUUID = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Mirola's own plug-in type and driver interface identities.
constexpr PlugInUUID kAudioServerPlugInTypeUUID = {
    {0x5E, 0x1D, 0x3A, 0x90, 0x47, 0x2B, 0x4C, 0x8E, 0x9A, 0x61, 0x0D, 0x3F, 0x72, 0xB4, 0x15, 0xC8}};
// Used at a different step from the type above: the type is what the factory is asked to make,
// this is what QueryInterface is asked for on the object the factory returned. Swapping the two
// makes one request or the other ask for the wrong thing.
constexpr PlugInUUID kAudioServerPlugInDriverInterfaceUUID = {
    {0xB2, 0x64, 0x0F, 0x1E, 0x8D, 0x73, 0x41, 0x25, 0xA0, 0x9C, 0x5B, 0x2E, 0x66, 0xD1, 0x38, 0x07}};

// Object model.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCC("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = fourCC("ptru");
// Has the same value as kAudioObjectClassIDWildcard. Scope and class are both plain uint32_t
// aliases, so the compiler does not notice when one is passed for the other.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourCC("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits are set because 0 is already taken by the main element.
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

constexpr AudioClassID kAudioObjectClassID = fourCC("aobj");
constexpr AudioClassID kAudioObjectClassIDWildcard = fourCC("****");
constexpr AudioClassID kAudioPlugInClassID = fourCC("aplg");
constexpr AudioClassID kAudioDeviceClassID = fourCC("adev");
constexpr AudioClassID kAudioStreamClassID = fourCC("astr");

// Selectors.
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = fourCC("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourCC("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = fourCC("lmod");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourCC("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourCC("ownd");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = fourCC("ctrl");
constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = fourCC("cust");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = fourCC("box#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyClockDeviceList = fourCC("clk#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = fourCC("dev#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = fourCC("uidd");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = fourCC("uidb");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToClockDevice = fourCC("uidc");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = fourCC("piid");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = fourCC("rsrc");
// The trailing space belongs to the code, since fourCC needs four characters; the value is
// 0x75696420. The same holds for "pft " below.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourCC("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCC("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = fourCC("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = fourCC("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCC("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = fourCC("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = fourCC("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCC("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCC("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = fourCC("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourCC("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = fourCC("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = fourCC("srnd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = fourCC("ring");
constexpr AudioObjectPropertySelector kAudioDevicePropertyWantsControlsRestored = fourCC("resc");
constexpr AudioObjectPropertySelector kAudioDevicePropertyWantsStreamFormatsRestored = fourCC("resf");
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = fourCC("sact");
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = fourCC("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = fourCC("term");
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = fourCC("schn");
// Shares its code with kAudioDevicePropertyLatency, so the selector alone does not say which
// latency is meant; the object asked decides. One switch over selectors cannot list both names, as
// duplicate case values do not compile.
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = fourCC("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = fourCC("pft ");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = fourCC("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = fourCC("pfta");

constexpr uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
constexpr uint32_t kAudioStreamTerminalTypeMicrophone = fourCC("micr");
constexpr uint32_t kAudioServerPlugInCustomPropertyDataTypeCFString = fourCC("cfst");
constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
// The format flags are separate bits to be joined with a bitwise or: packed float samples are 1 |
// 8 = 9.
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioChannelLayoutTagUseChannelDescriptions = 0;
constexpr uint32_t kAudioChannelLabelLeft = 1;
constexpr uint32_t kAudioChannelLabelRight = 2;

// IO operations.
constexpr uint32_t kAudioServerPlugInIOOperationReadInput = fourCC("read");

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// In linear PCM a packet is a single frame, so the byte counts follow from the channel count and
// sample width. Interleaved stereo in 32-bit float has 32 bits per channel, 2 × 4 = 8 bytes per
// frame, 1 frame per packet and so 8 bytes per packet.
struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    // Fills the last four bytes of the 40. The double at the front forces the size to a multiple
    // of 8, so without this field the same bytes would exist as unnamed padding with no defined
    // content.
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioValueRange {
    double mMinimum;
    double mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// Takes 4 + 4 + 12 = 20 bytes and has no gaps, which lets two of them follow the 12-byte layout
// header directly: 12 + 2 × 20 = 52.
struct AudioChannelDescription {
    uint32_t mChannelLabel;
    uint32_t mChannelFlags;
    float mCoordinates[3];
};

// A channel layout with room for two channel descriptions.
struct AudioChannelLayoutStereo {
    uint32_t mChannelLayoutTag;
    uint32_t mChannelBitmap;
    // Says how many entries of the array below are meant; with the storage fixed inside the struct
    // it must not exceed 2.
    uint32_t mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[2];
};
static_assert(sizeof(AudioChannelLayoutStereo) == 52);

struct AudioServerPlugInCustomPropertyInfo {
    AudioObjectPropertySelector mSelector;
    uint32_t mPropertyDataType;
    uint32_t mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

// Couples a position in frames with a moment on the host clock. The sample time is a double, so it
// can hold a fraction of a frame, whereas the host time counts whole ticks of
// PlugInSystem::hostTime.
struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    uint32_t mFlags;
    uint32_t mReserved;
};

// One cycle's description, handed by pointer to the begin, do and end calls of an operation. The
// counter, the frame size and the reserved word take 16 bytes, which puts the first time stamp on
// an 8-byte boundary without hidden padding.
struct AudioServerPlugInIOCycleInfo {
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    uint32_t mReserved;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
};

// Strings travel as 8-byte references. Constant strings live as long as the
// plug-in; a string created for one answer belongs to the caller, who hands
// it back with PlugInStringRelease.
struct PlugInStringData {
    // Zero marks a block that PlugInStringRelease will free. A string in static storage must carry
    // a nonzero value here, or its release would hand memory to free that malloc never gave out.
    uint32_t isConstant;
    uint32_t length;
    // In a created string this points into the same allocation, just behind the struct. Copying
    // the struct therefore copies no text, and the copy's pointer dies with the original block.
    const char* bytes;
};
using PlugInStringRef = const PlugInStringData*;
// Ties the interface to 64-bit pointers; a reader of a string property can then insist on an
// answer of exactly this size.
static_assert(sizeof(PlugInStringRef) == 8);

// Copies the text, so the caller's buffer may go away afterwards. It needs length readable bytes
// but no terminator, and it returns null when memory runs out. Header and text share one
// allocation so that a single free releases both: five letters take 16 + 5 + 1 = 22 bytes.
inline PlugInStringRef PlugInStringCreate(const char* text, uint32_t length) {
    auto* data = static_cast<PlugInStringData*>(std::malloc(sizeof(PlugInStringData) + length + 1));
    if (data == nullptr) return nullptr;
    char* bytes = reinterpret_cast<char*>(data + 1);
    std::memcpy(bytes, text, length);
    // The terminator lets the text be used as a C string, but it is not counted in length.
    bytes[length] = '\0';
    data->isConstant = 0;
    data->length = length;
    data->bytes = bytes;
    return data;
}
// Null and constant strings pass through untouched, so a caller need not know which kind it
// received. A created string may be released only once. Being inline, this runs on the caller's
// side, so host and plug-in must share one malloc heap.
inline void PlugInStringRelease(PlugInStringRef ref) {
    if (ref != nullptr && ref->isConstant == 0) std::free(const_cast<PlugInStringData*>(ref));
}
// The lengths are compared first, which rules out prefixes and keeps memcmp inside both texts:
// "abc" against a stored "abcd" fails at 3 against 4. A null reference equals nothing, while text
// itself must not be null.
inline bool PlugInStringEquals(PlugInStringRef ref, const char* text) {
    return ref != nullptr && ref->bytes != nullptr && std::strlen(text) == ref->length &&
           std::memcmp(ref->bytes, text, ref->length) == 0;
}

// What the host's system offers a plug-in: the host clock, serial queues and
// repeating timers on them. A plug-in given none uses the real monotonic clock
// and threads of its own; a host running on simulated time passes its own.
struct PlugInSystem {
    // Goes back as the first argument of each function below, which lets one set of plain
    // functions serve several system objects.
    void* context;
    // Host clock in ticks; ticks × numer / denom = nanoseconds.
    uint64_t (*hostTime)(void* context);
    // The ratio is a fraction because a tick need not be a whole number of nanoseconds: with
    // 125/3, 24 ticks are 1000 ns.
    void (*hostTimebase)(void* context, uint32_t* numer, uint32_t* denom);
    // A serial queue; null on failure.
    void* (*queueCreate)(void* context, const char* label);
    // Runs work(arg) on the queue and returns once it has run.
    void (*queueRunSync)(void* context, void* queue, void (*work)(void*), void* arg);
    // A repeating timer on queue: first fire interval after now, then every
    // interval; handler(timer) runs on the queue. Null on failure.
    void* (*timerCreate)(void* context, void* queue, uint64_t intervalNs, uint64_t leewayNs, void (*handler)(void* timer));
    // Called on the timer's queue; the handler never runs again afterwards.
    void (*timerCancel)(void* context, void* timer);
    // Fires since the handler last ran, including the current one.
    uint64_t (*timerFires)(void* context, void* timer);
};

// PluginHost keeps this struct as a member rather than on the stack of load, so the pointer given
// to Initialize stays good for as long as the host object lives.
struct AudioServerPlugInHostInterface {
    // Null: the plug-in uses the real clock and its own threads.
    const PlugInSystem* system;
};
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// Declared ahead because the table's own operations take a reference to it.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The driver's operations, in table order, after one reserved entry.
struct AudioServerPlugInDriverInterface {
    // Takes the first slot, so QueryInterface sits at offset 8. Removing it would shift all later
    // operations, and a plug-in built earlier would be entered at the wrong function.
    void* _reserved;
    // A successful answer carries a reference of its own, which the caller gives back with Release
    // independently of the reference it asked through.
    HRESULT (*QueryInterface)(void* driver, PlugInUUID uuid, void** out);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, const void* description, uint32_t clientInfo,
                             AudioObjectID* outDevice);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    // InputCapture registers its client before StartIO and removes it after StopIO, or at once if
    // StartIO fails.
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device, const void* client);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device, const void* client);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                 uint64_t action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               uint64_t action, void* info);
    // Answers yes or no directly, so 0 means no here, whereas 0 from the operations returning
    // OSStatus means success.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t client,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t client,
                                   const AudioObjectPropertyAddress* address, Boolean* outSettable);
    // Lets a caller size its buffer for a list. The list may change before the data is fetched, so
    // the size reported with the data is the one that counts.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t client,
                                    const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                    const void* qualifier, uint32_t* outSize);
    // dataSize is the room in outData and outSize the amount written, both in bytes rather than in
    // elements.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t client,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, uint32_t* outSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, int32_t client,
                                const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                                const void* qualifier, uint32_t dataSize, const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client);
    // The sample time and the host time describe the same instant. InputCapture takes a changed
    // seed as a new timeline on which earlier sample positions no longer mean anything.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client,
                                 double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client,
                                  uint32_t operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client,
                                 uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle);
    // Unlike the begin and end calls this one names a stream as well. For a read of input
    // InputCapture passes mainBuffer with room for frames × channels floats and leaves
    // secondaryBuffer null.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                              uint32_t client, uint32_t operation, uint32_t frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, uint32_t client,
                               uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// The factory every plug-in exports under its own name.
using PlugInFactoryFn = void* (*)(void* allocator, const PlugInUUID* requestedType);

}  // namespace mirola::plugin
