/*
 * Checks how CameraHAL lists cameras, finds them, changes the default and reads streams and
 * properties. Each call goes from the HAL through a bus client to a test provider in the same
 * process, so no real camera is needed. The second test repeats the basic queries with an empty
 * provider and with a socket nobody serves, which must look the same to a caller.
 */
#include "CameraCore/Camera/CameraHAL.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Shared/CameraContract.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

namespace mirola {
namespace {

using testkit::TestCameraProvider;

// Members are destroyed in reverse order, so the bus goes before the provider it was built on, and
// the queue goes last. The default initialiser of work has run before the constructor body uses
// it.
struct HALRig {
    explicit HALRig(std::vector<testkit::TestDeviceConfig> devices) {
        cams = TestCameraProvider::make(std::move(devices), work, "ex.mirola.mac", false);
        bus = mediaio::CameraBus::inProcess(cams->provider());
    }
    std::shared_ptr<SerialQueue> work = SerialQueue::create("test.work");
    std::shared_ptr<TestCameraProvider> cams;
    mediaio::CameraBus::InProcess bus;
};

TEST(CameraHAL, ListsFindsAndSetsTheDefaultCamera) {
    HALRig rig({{"Integrated Camera", "uid-builtin"},
                {"Mirola Portrait", std::string(CameraContract::portraitDeviceUID)},
                {"Mirola Camera", std::string(CameraContract::deviceUID)}});
    CameraHAL hal(rig.bus.client);
    const auto all = hal.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "Integrated Camera");
    EXPECT_EQ(all[2].uid, CameraContract::deviceUID);

    EXPECT_EQ(CameraHAL::camera("UID-BUILTIN", all), all[0]) << "letter case is ignored";
    // One character short of "uid-builtin": the whole UID must match, not a prefix.
    EXPECT_FALSE(CameraHAL::camera("uid-builti", all).has_value());
    // The phone's camera is the app's own landscape one, by its UID.
    EXPECT_EQ(hal.phoneCamera(), all[2]);

    // With no default chosen yet, the id is 0 and the name is the text "none", not an empty
    // string.
    EXPECT_EQ(hal.defaultID(), 0u);
    EXPECT_EQ(hal.defaultName(), "none");
    EXPECT_TRUE(hal.setDefault(all[2].id));
    EXPECT_EQ(hal.defaultID(), all[2].id);
    EXPECT_EQ(hal.defaultName(), "Mirola Camera");
    EXPECT_FALSE(hal.setDefault(12345));

    const auto streams = hal.streams(all[0].id);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(hal.streamDirection(streams[0]), 0u);
    EXPECT_EQ(hal.streamDirection(streams[1]), 1u);
    EXPECT_FALSE(hal.streamDirection(all[0].id).has_value()) << "a device has no direction";
    // A stream id is a valid object but not a device, so it yields an empty list here and no value
    // for the device properties below.
    EXPECT_TRUE(hal.streams(streams[0]).empty());
    EXPECT_EQ(hal.isRunningSomewhere(all[0].id), false);
    EXPECT_FALSE(hal.isRunningSomewhere(streams[0]).has_value());

    EXPECT_EQ(hal.readString(all[0].id, TestCameraProvider::stateSelector), "v=1;b=0;w=0;s=0;h=0");
    EXPECT_FALSE(hal.readString(all[0].id, mediaio::code4("what")).has_value());
    EXPECT_FALSE(hal.readString(streams[0], TestCameraProvider::stateSelector).has_value());
}

TEST(CameraHAL, WithoutCamerasOrWithoutAnyProviderEverythingIsEmpty) {
    HALRig rig({});
    char dir[] = "/tmp/mirola-hal-XXXXXX";
    // mkdtemp() makes a new, empty directory, so nobody.sock cannot exist in it.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    for (auto system : std::vector<mediaio::CameraSystemRef>{
             rig.bus.client, mediaio::BusClient::connect(std::string(dir) + "/nobody.sock")}) {
        CameraHAL hal(system);
        EXPECT_TRUE(hal.all().empty());
        EXPECT_EQ(hal.defaultID(), 0u);
        EXPECT_EQ(hal.defaultName(), "none");
        EXPECT_FALSE(hal.phoneCamera().has_value());
        EXPECT_FALSE(hal.setDefault(40));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirola
