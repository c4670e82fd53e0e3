// The plug-in's face towards the host: factory, reference counting,
// properties, set rules, zero time stamps and IO entry points.
#include <dlfcn.h>

#include <cmath>
#include <cstring>

#include "tests/MicPlugin/MicPluginRig.h"

namespace mirola::test {
namespace {

using DriverTest = MicPluginTest;

// Must run before anything starts IO in this process (it is first in the binary).
TEST_F(DriverTest, ZeroTimeStampIsNotRunningBeforeTheFirstStart) {
    // Order matters here. StartAndStopCountClientsAndRunTheClock shows that the clock goes on
    // answering after the last stop, so the not-running error from GetZeroTimeStamp can be seen
    // only while no test in this process has called StartIO.
    double sample = -1;
    uint64_t hostTime = 0;
    uint64_t seed = 0;
    EXPECT_EQ(host_->ops().GetZeroTimeStamp(host_->driver(), kDevice, 0, &sample, &hostTime, &seed),
              kAudioHardwareNotRunningError);
    // A stop without a matching start is refused with the same error, so the client count has no
    // way to go below zero.
    EXPECT_EQ(host_->ops().StopIO(host_->driver(), kDevice, 0), kAudioHardwareNotRunningError);
}

// The count is read only through the return values of AddRef and Release, so each probe that adds
// a reference has to give it back before the next expectation is worked out.
TEST_F(DriverTest, FactoryAndReferenceCounting) {
    // dlopen hands back the image already in the process if this library was loaded before. The
    // check further down that the factory returns the host's own driver pointer depends on both
    // sides using one image.
    void* library = dlopen(MIROLA_MIC_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto factory = reinterpret_cast<PlugInFactoryFn>(dlsym(library, "MirolaMic_Create"));
    ASSERT_NE(factory, nullptr);
    auto driver = host_->driver();
    auto& ops = host_->ops();

    // AddRef returns the count after adding, so subtracting one gives the count the test started
    // with. With one reference held, AddRef returns 2, before becomes 1, and the Release brings
    // the count back to 1.
    ULONG before = ops.AddRef(driver) - 1;
    ops.Release(driver);
    // The factory wants the plug-in type UUID. The driver interface UUID is a real one but the
    // wrong kind, so it is refused just like a null UUID.
    PlugInUUID other = kAudioServerPlugInDriverInterfaceUUID;
    EXPECT_EQ(factory(nullptr, &other), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    EXPECT_EQ(ops.AddRef(driver), before + 1) << "a refused factory call leaves the count alone";
    ops.Release(driver);

    // The factory creates nothing new: it returns the driver the host already uses and adds one
    // reference, leaving the count at before + 1.
    void* made = factory(nullptr, &kAudioServerPlugInTypeUUID);
    EXPECT_EQ(made, static_cast<void*>(driver));
    // QueryInterface adds a reference only when it succeeds. The type UUID that suits the factory
    // is no interface, so that query fails and must also overwrite out with null; out still holds
    // the driver from the query before, which makes the clearing visible.
    void* out = &out;
    EXPECT_EQ(ops.QueryInterface(driver, kIUnknownUUID, &out), S_OK);
    EXPECT_EQ(out, made);
    EXPECT_EQ(ops.QueryInterface(driver, kAudioServerPlugInTypeUUID, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ops.QueryInterface(driver, kIUnknownUUID, nullptr), E_POINTER);
    // A pointer that is not the driver must not touch the count. AddRef and Release answer 0 for
    // it, which the real driver would report from Release only when its last reference goes.
    int foreign = 0;
    EXPECT_EQ(ops.QueryInterface(&foreign, kIUnknownUUID, &out), E_POINTER);
    EXPECT_EQ(ops.AddRef(&foreign), 0u);
    EXPECT_EQ(ops.Release(&foreign), 0u);
    // Two calls added a reference, the IUnknown query and the factory, so the count stands at
    // before + 2 and two releases lead back to before. An extra reference from any of the failed
    // calls would show here as a number too high.
    EXPECT_EQ(ops.Release(driver), before + 1);  // the IUnknown query
    EXPECT_EQ(ops.Release(driver), before);      // the factory call

    // Releasing past zero stays at zero.
    ULONG count = before;
    while (count > 0) count = ops.Release(driver);
    // The driver outlives a count of zero: a further Release stays at 0 instead of wrapping round
    // the unsigned type, and the next AddRef counts from 0 to 1 on the same pointer.
    EXPECT_EQ(ops.Release(driver), 0u);
    EXPECT_EQ(ops.AddRef(driver), 1u);
    // Puts back the references drained above, for whoever held them. The loop starts at 1 because
    // the AddRef just before already restored the first: with before at 3, it adds two more.
    for (ULONG i = 1; i < before; ++i) ops.AddRef(driver);
}

// Wrong driver references and wrong object ids are mixed with valid calls, so a function that
// refused everything would fail as well.
TEST_F(DriverTest, EveryOperationChecksTheDriverAndDevice) {
    auto& ops = host_->ops();
    auto driver = host_->driver();
    // The foreign reference is passed only as an argument, while the functions themselves come
    // from the host's table. Behind it lies a single int and no interface, so the driver has to
    // reject it without following it.
    int foreignStorage = 0;
    auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&foreignStorage);
    AudioObjectPropertyAddress name = PluginHost::address(kAudioObjectPropertyName);
    const OSStatus bad = kAudioHardwareBadObjectError;
    EXPECT_EQ(ops.Initialize(foreign, nullptr), bad);
    EXPECT_EQ(ops.AddDeviceClient(driver, 5, nullptr), bad);
    EXPECT_EQ(ops.RemoveDeviceClient(foreign, kDevice, nullptr), bad);
    // The client info may be null; for this call only the driver and the device id decide the
    // result.
    EXPECT_EQ(ops.AddDeviceClient(driver, kDevice, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(ops.PerformDeviceConfigurationChange(driver, kDevice, 0, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(ops.AbortDeviceConfigurationChange(driver, 3, 0, nullptr), bad);
    // The set of devices is fixed, so creating and destroying are refused even with a valid driver
    // and the existing device.
    EXPECT_EQ(ops.CreateDevice(driver, nullptr, 0, nullptr), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(ops.DestroyDevice(driver, kDevice), kAudioHardwareUnsupportedOperationError);
    // HasProperty returns a Boolean and no status, so a foreign driver can only show up as false,
    // even for a property the device does have.
    EXPECT_FALSE(ops.HasProperty(foreign, kDevice, 0, &name));
    EXPECT_TRUE(ops.HasProperty(driver, kDevice, 0, &name));
    EXPECT_EQ(ops.StartIO(driver, 3, 0), bad);
    EXPECT_EQ(ops.StopIO(foreign, kDevice, 0), bad);
    // Object 1 is the plug-in, not the device. All three outputs are null, so the id has to be
    // rejected before any of them is written.
    EXPECT_EQ(ops.GetZeroTimeStamp(driver, 1, 0, nullptr, nullptr, nullptr), bad);

    // 9 is neither true nor false, so the checks below prove that both answers were really
    // written.
    Boolean willDo = 9;
    Boolean inPlace = 9;
    EXPECT_EQ(ops.WillDoIOOperation(driver, kDevice, 0, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
              kAudioHardwareNoError);
    EXPECT_EQ(willDo, 1);
    EXPECT_EQ(inPlace, 1);
    EXPECT_EQ(ops.WillDoIOOperation(driver, kDevice, 0, fourCC("writ"), &willDo, &inPlace), kAudioHardwareNoError);
    EXPECT_EQ(willDo, 0);
    // Null outputs are allowed here, unlike in GetPropertyDataSize and IsPropertySettable, which
    // answer null outputs with an error.
    EXPECT_EQ(ops.WillDoIOOperation(driver, kDevice, 0, fourCC("writ"), nullptr, nullptr), kAudioHardwareNoError);

    AudioServerPlugInIOCycleInfo cycle{};
    // Four frames of two interleaved channels make eight floats, exactly what a read of 4 frames
    // would fill.
    float buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 7.0f);
    // The device id stands in the stream's place, which is an error. The next two calls are
    // accepted but do nothing: one names an operation other than reading input, the other reads
    // input without cycle info. The 7.0 fill shows whether any of the three wrote to the buffer.
    EXPECT_EQ(ops.DoIOOperation(driver, kDevice, kDevice, 0, kAudioServerPlugInIOOperationReadInput, 4, &cycle,
                                buffer, nullptr),
              bad);
    EXPECT_EQ(ops.DoIOOperation(driver, kDevice, kStream, 0, fourCC("writ"), 4, &cycle, buffer, nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(ops.DoIOOperation(driver, kDevice, kStream, 0, kAudioServerPlugInIOOperationReadInput, 4, nullptr,
                                buffer, nullptr),
              kAudioHardwareNoError);
    for (float v : buffer) EXPECT_EQ(v, 7.0f) << "buffers of other operations are left alone";
    // Begin and end take any operation id, here 0, and a null cycle, but still check the device
    // id.
    EXPECT_EQ(ops.BeginIOOperation(driver, kDevice, 0, 0, 0, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(ops.EndIOOperation(driver, 9, 0, 0, 0, nullptr), bad);
}

// One read and its expected answer. If status is an error, size and words are not compared; words
// may cover just the start of the value, and an empty list leaves the content unchecked.
struct PropertyCase {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    AudioObjectPropertyElement element;
    OSStatus status;
    uint32_t size;                   // bytes written with a 64-byte buffer
    std::vector<uint32_t> words;     // leading 32-bit words of the value
};

TEST_F(DriverTest, PropertiesOfTheThreeObjects) {
    const auto G = kAudioObjectPropertyScopeGlobal;
    const auto I = kAudioObjectPropertyScopeInput;
    const auto O = kAudioObjectPropertyScopeOutput;
    const auto W = kAudioObjectPropertyScopeWildcard;
    // The wildcard element and scope must match like the concrete ones; a few rows use them in
    // place of 0 and global.
    const auto E = kAudioObjectPropertyElementWildcard;
    const OSStatus ok = kAudioHardwareNoError;
    const OSStatus who = kAudioHardwareUnknownPropertyError;
    // Objects 1, 2 and 3 are plug-in, device and stream, and their owners form the chain 0, 1, 2.
    // Sizes follow the system structs: a layout is a 12-byte header plus two 20-byte channel
    // descriptions, 52 bytes; a ranged format is 40 bytes plus a 16-byte rate range, 56. In the
    // format rows, the words 0 and 0x40E77000 are the low and high halves of the double 48000.0,
    // and 8 bytes per frame are two channels of 4 bytes.
    const PropertyCase cases[] = {
        {"plug-in base class", 1, fourCC("bcls"), G, 0, ok, 4, {fourCC("aobj")}},
        {"plug-in class", 1, fourCC("clas"), W, E, ok, 4, {fourCC("aplg")}},
        {"plug-in owner", 1, fourCC("stdv"), G, 0, ok, 4, {0}},
        {"plug-in devices", 1, fourCC("dev#"), G, 0, ok, 4, {2}},
        {"plug-in owned", 1, fourCC("ownd"), G, 0, ok, 4, {2}},
        {"boxes", 1, fourCC("box#"), G, 0, ok, 0, {}},
        {"clock devices", 1, fourCC("clk#"), G, 0, ok, 0, {}},
        {"plug-in input scope", 1, fourCC("dev#"), I, 0, who, 0, {}},
        {"plug-in element 1", 1, fourCC("dev#"), G, 1, who, 0, {}},
        {"device class", 2, fourCC("clas"), G, 0, ok, 4, {fourCC("adev")}},
        {"device owner", 2, fourCC("stdv"), G, 0, ok, 4, {1}},
        {"transport", 2, fourCC("tran"), G, 0, ok, 4, {fourCC("virt")}},
        {"related", 2, fourCC("akin"), G, 0, ok, 4, {2}},
        {"clock domain", 2, fourCC("clkd"), G, 0, ok, 4, {fourCC("MRM1")}},
        {"alive", 2, fourCC("livn"), G, 0, ok, 4, {1}},
        {"not running", 2, fourCC("goin"), G, 0, ok, 4, {0}},
        {"default input", 2, fourCC("dflt"), I, 0, ok, 4, {1}},
        {"no default output", 2, fourCC("dflt"), O, 0, ok, 4, {0}},
        {"no system default", 2, fourCC("sflt"), G, 0, ok, 4, {0}},
        {"input latency", 2, fourCC("ltnc"), I, 0, ok, 4, {7200}},
        {"output latency", 2, fourCC("ltnc"), O, 0, ok, 4, {0}},
        {"input streams", 2, fourCC("stm#"), I, 0, ok, 4, {3}},
        {"output streams", 2, fourCC("stm#"), O, 0, ok, 0, {}},
        {"owned on input", 2, fourCC("ownd"), W, 0, ok, 4, {3}},
        {"owned on output", 2, fourCC("ownd"), O, 0, ok, 0, {}},
        {"controls", 2, fourCC("ctrl"), G, 0, ok, 0, {}},
        {"custom info", 2, fourCC("cust"), G, 0, ok, 12, {fourCC("mrst"), fourCC("cfst"), 0}},
        {"safety offset", 2, fourCC("saft"), I, 0, ok, 4, {0}},
        {"rate", 2, fourCC("nsrt"), G, 0, ok, 8, {}},
        {"rates", 2, fourCC("nsr#"), G, 0, ok, 16, {}},
        {"hidden", 2, fourCC("hidn"), G, 0, ok, 4, {0}},
        {"stereo pair", 2, fourCC("dch2"), I, 0, ok, 8, {1, 2}},
        {"stereo pair off input", 2, fourCC("dch2"), O, 0, who, 0, {}},
        {"layout", 2, fourCC("srnd"), G, 0, ok, 52, {0, 0, 2, 1, 0, 0, 0, 0, 2}},
        {"layout off input", 2, fourCC("srnd"), O, 0, who, 0, {}},
        {"period", 2, fourCC("ring"), G, 0, ok, 4, {16384}},
        {"controls restored", 2, fourCC("resc"), G, 0, ok, 4, {0}},
        {"formats restored", 2, fourCC("resf"), G, 0, ok, 4, {0}},
        {"device channel 2 input", 2, fourCC("clas"), I, 2, ok, 4, {fourCC("adev")}},
        {"device channel 2 output", 2, fourCC("clas"), O, 2, who, 0, {}},
        {"device element 3", 2, fourCC("clas"), I, 3, who, 0, {}},
        {"device unknown", 2, fourCC("zzzz"), G, 0, who, 0, {}},
        {"stream class", 3, fourCC("clas"), G, 0, ok, 4, {fourCC("astr")}},
        {"stream owner", 3, fourCC("stdv"), I, 1, ok, 4, {2}},
        {"stream owned", 3, fourCC("ownd"), G, 0, ok, 0, {}},
        {"active", 3, fourCC("sact"), G, 0, ok, 4, {1}},
        {"direction", 3, fourCC("sdir"), G, 0, ok, 4, {1}},
        {"terminal", 3, fourCC("term"), G, 0, ok, 4, {fourCC("micr")}},
        {"starting channel", 3, fourCC("schn"), G, E, ok, 4, {1}},
        {"stream latency", 3, fourCC("ltnc"), G, 0, ok, 4, {0}},
        {"format", 3, fourCC("sfmt"), G, 0, ok, 40, {0, 0x40E77000, fourCC("lpcm"), 9, 8, 1, 8, 2, 32, 0}},
        {"physical format", 3, fourCC("pft "), G, 0, ok, 40, {0, 0x40E77000, fourCC("lpcm"), 9}},
        {"formats", 3, fourCC("sfma"), G, 0, ok, 56, {}},
        {"physical formats", 3, fourCC("pfta"), G, 0, ok, 56, {}},
        {"stream output scope", 3, fourCC("clas"), O, 0, who, 0, {}},
        {"stream element 3", 3, fourCC("clas"), G, 3, who, 0, {}},
        {"object 4", 4, fourCC("clas"), G, 0, kAudioHardwareBadObjectError, 0, {}},
        {"object 0", 0, fourCC("clas"), G, 0, kAudioHardwareBadObjectError, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 bytes hold the largest value in the table, 56 bytes, so no list is cut short and the
        // size written equals the full size.
        uint32_t buffer[16] = {};
        // No row expects 99, so a size that was never written cannot pass for a right one.
        uint32_t size = 99;
        auto address = PluginHost::address(c.selector, c.scope, c.element);
        EXPECT_EQ(host_->read(c.object, address, buffer, sizeof buffer, &size), c.status);
        if (c.status != kAudioHardwareNoError) continue;
        EXPECT_EQ(size, c.size);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(buffer[i], c.words[i]) << "word " << i;
        // A host asks for the size first and allocates by it, so this answer has to agree with the
        // bytes GetPropertyData really wrote.
        uint32_t reported = 0;
        EXPECT_EQ(host_->ops().GetPropertyDataSize(host_->driver(), c.object, 0, &address, 0, nullptr, &reported), ok);
        EXPECT_EQ(reported, c.size);
        // Starts at 1 so that the 0 must come from the driver. The rate, the formats and the
        // active flag report not settable too, although SetPropertyData accepts the value already
        // in force for them.
        Boolean settable = 1;
        EXPECT_EQ(host_->ops().IsPropertySettable(host_->driver(), c.object, 0, &address, &settable), ok);
        EXPECT_EQ(settable, 0);
    }

    // The rate and list rows above check only sizes, so their values are read here into the proper
    // types.
    double rate = 0;
    uint32_t size = 0;
    EXPECT_EQ(host_->read(2, PluginHost::address(fourCC("nsrt")), &rate, sizeof rate, &size), ok);
    EXPECT_EQ(rate, 48000.0);
    // One range whose minimum equals its maximum: 48000 is the only rate on offer.
    AudioValueRange range{};
    EXPECT_EQ(host_->read(2, PluginHost::address(fourCC("nsr#")), &range, sizeof range, &size), ok);
    EXPECT_EQ(range.mMinimum, 48000.0);
    EXPECT_EQ(range.mMaximum, 48000.0);
    AudioStreamRangedDescription ranged{};
    EXPECT_EQ(host_->read(3, PluginHost::address(fourCC("pfta")), &ranged, sizeof ranged, &size), ok);
    EXPECT_EQ(ranged.mFormat.mSampleRate, 48000.0);
    EXPECT_EQ(ranged.mFormat.mChannelsPerFrame, 2u);
    EXPECT_EQ(ranged.mSampleRateRange.mMaximum, 48000.0);
}

TEST_F(DriverTest, NamesAndIdentityStrings) {
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        const char* text;
    } cases[] = {
        {1, fourCC("lmak"), "Mirola"},         {1, fourCC("piid"), "ex.mirola.mic"},
        {1, fourCC("rsrc"), ""},               {2, fourCC("lnam"), "Mirola Mic"},
        {2, fourCC("lmod"), "Mirola Mic"},     {2, fourCC("lmak"), "Mirola"},
        {2, fourCC("uid "), "ex.mirola.mic.device"}, {2, fourCC("muid"), "ex.mirola.mic.model"},
        {3, fourCC("lnam"), "Mirola Mic Input"},
    };
    // Each string is fetched through the host's helper and compared as text, so a changed name or
    // identifier fails here.
    for (auto c : cases) EXPECT_EQ(host_->readString(c.object, PluginHost::address(c.selector)), c.text);
    // The lookup accepts the device's name as well as its uid, and returns the unknown object id
    // if neither matches.
    EXPECT_EQ(host_->findDevice("Mirola Mic"), kDevice);
    EXPECT_EQ(host_->findDevice("ex.mirola.mic.device"), kDevice);
    EXPECT_EQ(host_->findDevice("Other Mic"), kAudioObjectUnknown);
    EXPECT_EQ(host_->inputStream(kDevice), kStream);
}

TEST_F(DriverTest, BuffersTooSmallAndQualifiers) {
    const OSStatus ok = kAudioHardwareNoError;
    uint32_t small = 0;
    uint32_t size = 99;
    // A single value that does not fit is a size error; a list just gets shorter.
    EXPECT_EQ(host_->read(2, PluginHost::address(fourCC("lnam")), &small, 4, &size),
              kAudioHardwareBadPropertySizeError);
    // Lists are cut to whole entries. Two bytes cannot hold one 4-byte object id, so the call
    // succeeds with nothing written and size 0.
    EXPECT_EQ(host_->read(1, PluginHost::address(fourCC("dev#")), &small, 2, &size), ok);
    EXPECT_EQ(size, 0u);

    auto& ops = host_->ops();
    auto driver = host_->driver();
    auto address = PluginHost::address(fourCC("ownd"));
    // For owned objects the qualifier is an array of class ids that filters the result. The
    // plug-in owns just the device, so asking it for streams gives an empty list, while the same
    // filter on the device yields stream 3.
    AudioClassID onlyStreams[] = {fourCC("astr")};
    AudioClassID devicesAndMore[] = {fourCC("xxxx"), fourCC("adev")};
    uint32_t ids[4] = {};
    EXPECT_EQ(host_->read(1, address, ids, sizeof ids, &size, sizeof onlyStreams, onlyStreams), ok);
    EXPECT_EQ(size, 0u);
    // One matching class is enough: the first id fits nothing, the second fits the device, so
    // object 2 is listed.
    EXPECT_EQ(host_->read(1, address, ids, sizeof ids, &size, sizeof devicesAndMore, devicesAndMore), ok);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(host_->read(2, address, ids, sizeof ids, &size, sizeof onlyStreams, onlyStreams), ok);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ids[0], 3u);
    // Three bytes are not a whole number of 4-byte class ids, so the qualifier is refused instead
    // of being rounded down.
    EXPECT_EQ(host_->read(1, address, ids, sizeof ids, &size, 3, devicesAndMore), kAudioHardwareBadPropertySizeError);

    auto translate = PluginHost::address(fourCC("uidd"));
    // The qualifier is not the string itself but a pointer variable that refers to it, hence the
    // size of 8 and the address of the qualifier field below. The second field is the text's
    // length, 20 characters for the device uid.
    PlugInStringData uid = {1, 20, "ex.mirola.mic.device"};
    PlugInStringData other = {1, 5, "other"};
    struct Case {
        PlugInStringRef qualifier;
        uint32_t qualifierSize;
        OSStatus status;
        uint32_t device;
    } cases[] = {{&uid, 8, ok, 2}, {&other, 8, ok, 0}, {nullptr, 8, ok, 0}, {&uid, 4, kAudioHardwareBadPropertySizeError, 0}};
    for (auto c : cases) {
        // 77 is no answer any case expects, so the 0 for an unknown or null uid must have been
        // written. An unknown uid is a success with object 0, not an error; after a size error the
        // output is not looked at.
        uint32_t device = 77;
        EXPECT_EQ(host_->read(1, translate, &device, 4, &size, c.qualifierSize, &c.qualifier), c.status);
        if (c.status == ok) {
            EXPECT_EQ(device, c.device);
        }
    }
    uint32_t device = 0;
    // Under this selector even the device's own uid finds nothing, and the call succeeds with 0 in
    // the same way.
    EXPECT_EQ(host_->read(1, PluginHost::address(fourCC("uidb")), &device, 4, &size, 8, &cases[0].qualifier), ok);
    EXPECT_EQ(device, 0u);

    // Missing pointers for the address, the size or the answer are reported as an illegal
    // operation, a different error from a bad size or an unknown property.
    AudioObjectPropertyAddress* none = nullptr;
    EXPECT_EQ(ops.GetPropertyData(driver, 2, 0, none, 0, nullptr, 4, &size, &device),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ops.GetPropertyData(driver, 2, 0, &translate, 0, nullptr, 4, nullptr, &device),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ops.GetPropertyDataSize(driver, 2, 0, &translate, 0, nullptr, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ops.IsPropertySettable(driver, 2, 0, &translate, nullptr), kAudioHardwareIllegalOperationError);
}

// A set succeeds only if it would change nothing. Hosts may write back the value they have just
// read, so that is accepted, while any other value is refused.
TEST_F(DriverTest, OnlyTheValuesInForceCanBeSet) {
    auto& ops = host_->ops();
    auto driver = host_->driver();
    AudioStreamBasicDescription format{};
    uint32_t size = 0;
    // The cases are built from the driver's own current format, so each variant differs from it in
    // exactly one field.
    ASSERT_EQ(host_->read(3, PluginHost::address(fourCC("sfmt")), &format, sizeof format, &size), 0);
    AudioStreamBasicDescription mono = format;
    mono.mChannelsPerFrame = 1;
    AudioStreamBasicDescription reserved = format;
    reserved.mReserved = 5;
    double rate48 = 48000.0;
    double rate44 = 44100.0;
    uint32_t on = 1;
    uint32_t off = 0;
    const OSStatus unop = kAudioHardwareUnsupportedOperationError;
    const OSStatus badSize = kAudioHardwareBadPropertySizeError;
    // Each row points at a local declared above, so the locals have to live until the loop is
    // done. A wrong length or null data counts as a size error, even if the value itself would be
    // right: 4 of 8 bytes for the rate, 39 of 40 for a format.
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        uint32_t dataSize;
        const void* data;
        OSStatus status;
    } cases[] = {
        {"rate in force", 2, fourCC("nsrt"), 8, &rate48, 0},
        {"other rate", 2, fourCC("nsrt"), 8, &rate44, unop},
        {"short rate", 2, fourCC("nsrt"), 4, &rate48, badSize},
        {"no rate data", 2, fourCC("nsrt"), 8, nullptr, badSize},
        {"format in force", 3, fourCC("sfmt"), 40, &format, 0},
        {"physical format in force", 3, fourCC("pft "), 40, &format, 0},
        {"reserved is not compared", 3, fourCC("sfmt"), 40, &reserved, 0},
        {"one channel", 3, fourCC("sfmt"), 40, &mono, unop},
        {"short format", 3, fourCC("pft "), 39, &format, badSize},
        {"stays active", 3, fourCC("sact"), 4, &on, 0},
        {"cannot deactivate", 3, fourCC("sact"), 4, &off, unop},
        {"device name", 2, fourCC("lnam"), 8, &on, unop},
        {"plug-in class", 1, fourCC("clas"), 4, &on, unop},
        {"unknown", 2, fourCC("zzzz"), 4, &on, kAudioHardwareUnknownPropertyError},
        {"bad object", 7, fourCC("clas"), 4, &on, kAudioHardwareBadObjectError},
    };
    for (auto c : cases) {
        auto address = PluginHost::address(c.selector);
        EXPECT_EQ(ops.SetPropertyData(driver, c.object, 0, &address, 0, nullptr, c.dataSize, c.data), c.status)
            << c.what;
    }
    // Reads the format again to prove that the refused one-channel format left no trace.
    ASSERT_EQ(host_->read(3, PluginHost::address(fourCC("sfmt")), &format, sizeof format, &size), 0);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
}

TEST_F(DriverTest, StartAndStopCountClientsAndRunTheClock) {
    auto& ops = host_->ops();
    auto driver = host_->driver();
    // Reads the device's running flag the way a host does, so the client count is tested by its
    // visible effect.
    auto running = [&] { return host_->readU32(kDevice, PluginHost::address(fourCC("goin"))); };
    auto zero = [&](double* sample, uint64_t* hostTime, uint64_t* seed) {
        return ops.GetZeroTimeStamp(driver, kDevice, 0, sample, hostTime, seed);
    };
    ASSERT_EQ(ops.StartIO(driver, kDevice, 0), 0);
    EXPECT_EQ(running(), 1u);
    double sample = -1;
    uint64_t anchor = 0;
    uint64_t seed = 0;
    ASSERT_EQ(zero(&sample, &anchor, &seed), 0);
    EXPECT_EQ(sample, 0.0);
    // Simulated time stands still unless the test moves it, so the anchor of the first start can
    // be compared exactly.
    EXPECT_EQ(anchor, simulatedSystem().now());

    // Sample times advance a whole period (16384 frames) at a time.
    const uint64_t period = 341333333;
    // The period is 16384 / 48000 s = 341333333.33 ns, cut to whole nanoseconds. The lost third
    // adds up, to 3.33 ns over ten periods, so the small additions of 5 and 4 put the time past
    // the true boundary. Just before the first boundary the sample time is still 0. The last step
    // leaps from period 3 to period 10, so a single call has to catch up several periods.
    const struct {
        uint64_t after;
        double sample;
    } steps[] = {{period - 1000, 0}, {period + 1, 16384}, {3 * period + 5, 49152}, {10 * period + 4, 163840}};
    for (auto s : steps) {
        simulatedSystem().setNow(anchor + s.after);
        double at = -1;
        uint64_t hostTime = 0;
        uint64_t seedNow = 0;
        ASSERT_EQ(zero(&at, &hostTime, &seedNow), 0);
        EXPECT_EQ(at, s.sample) << s.after;
        // The host time belongs to the period's start, not to the moment of the call: sample 49152
        // lies 1024000000 ns after the anchor. The 2 ns leave room for rounding.
        EXPECT_NEAR(double(hostTime - anchor), s.sample / 48000.0 * 1e9, 2.0);
        // An unchanged seed tells the host that these stamps still belong to one timeline.
        EXPECT_EQ(seedNow, seed);
    }

    // A second client changes nothing of the clock; only the last stop stops.
    ASSERT_EQ(ops.StartIO(driver, kDevice, 0), 0);
    uint64_t anchorAgain = 0;
    uint64_t seedAgain = 0;
    ASSERT_EQ(zero(&sample, &anchorAgain, &seedAgain), 0);
    EXPECT_EQ(seedAgain, seed);
    EXPECT_EQ(ops.StopIO(driver, kDevice, 0), 0);
    EXPECT_EQ(running(), 1u);
    EXPECT_EQ(ops.StopIO(driver, kDevice, 0), 0);
    EXPECT_EQ(running(), 0u);
    // One stop more than there were starts is refused, and the running flag stays at 0.
    EXPECT_EQ(ops.StopIO(driver, kDevice, 0), kAudioHardwareNotRunningError);
    EXPECT_EQ(running(), 0u);
    // The clock keeps answering after the last stop; a new first client re-anchors it.
    EXPECT_EQ(zero(&sample, &anchorAgain, &seedAgain), 0);
    // Moves time on by a tick so that the new anchor differs from the last moment the old timeline
    // was asked about. The seed goes up by one because the sample times start over, and a host
    // must not join them to the earlier ones.
    simulatedSystem().setNow(simulatedSystem().now() + kTick);
    ASSERT_EQ(ops.StartIO(driver, kDevice, 0), 0);
    ASSERT_EQ(zero(&sample, &anchorAgain, &seedAgain), 0);
    EXPECT_EQ(seedAgain, seed + 1);
    EXPECT_EQ(anchorAgain, simulatedSystem().now());
    // Balances the last start, so the device is not left running when the test ends.
    EXPECT_EQ(ops.StopIO(driver, kDevice, 0), 0);
}

}  // namespace
}  // namespace mirola::test
