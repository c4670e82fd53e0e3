// The camera rules of a device that hosts the multi-camera program itself.
#include "CameraCore/Vantry/HostCameraPolicy.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

// Heat wins over the keptUp flag: serious gives reduced and critical gives off even in rows where
// the flag is true. The flag matters at four phones on a cool device, where nominal with 4 phones
// is reduced without it and full with it.
TEST(HostCameraPolicy, CaptureSizeByHeatAndPhones) {
    const struct {
        ThermalLevel thermal;
        int64_t phones;
        bool keptUp;
        HostCaptureSize size;
    } cases[] = {
        {ThermalLevel::nominal, 1, false, HostCaptureSize::full},
        {ThermalLevel::fair, 3, false, HostCaptureSize::full},
        {ThermalLevel::serious, 1, true, HostCaptureSize::reduced},
        {ThermalLevel::nominal, 4, false, HostCaptureSize::reduced},
        {ThermalLevel::nominal, 4, true, HostCaptureSize::full},
        {ThermalLevel::fair, 6, true, HostCaptureSize::full},
        {ThermalLevel::serious, 4, true, HostCaptureSize::reduced},
        {ThermalLevel::critical, 0, true, HostCaptureSize::off},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure is traced by its three inputs, with the enum and
        // the flag printed as integers.
        SCOPED_TRACE(std::to_string(int(c.thermal)) + " " + std::to_string(c.phones) + " " + std::to_string(c.keptUp));
        EXPECT_EQ(HostCameraPolicy::capture(c.thermal, c.phones, c.keptUp), c.size);
    }
}

TEST(HostCameraPolicy, TileWordsNameTheHostAndItsCameraJoinsThePhones) {
    using HostCameraPolicy::tileLine;
    // Running has no words at all, which is told apart from an empty text by nullopt.
    EXPECT_EQ(tileLine(HostCameraState::running, "iPad"), std::nullopt);
    EXPECT_EQ(tileLine(HostCameraState::denied, "iPad"), "Camera access is off in Settings");
    EXPECT_EQ(tileLine(HostCameraState::busy, "iPad"), "Another app is using the camera");
    EXPECT_EQ(tileLine(HostCameraState::paused, "iPad"), "Paused while Mirola isn't full screen");
    EXPECT_EQ(tileLine(HostCameraState::tooHot, "iPad"), "Off while this iPad cools down");
    // The second word proves that the device name is put into the sentence rather than fixed as
    // iPad.
    EXPECT_EQ(tileLine(HostCameraState::tooHot, "phone"), "Off while this phone cools down");
    EXPECT_EQ(tileLine(HostCameraState::failed, "iPad"), "The camera couldn't start");

    const std::vector<std::string> phones = {"p1", "p2"};
    // The host goes behind the phones when the flag is true and is left out when it is false. With
    // no phones it stands alone.
    EXPECT_EQ(HostCameraPolicy::devices(phones, "host", true), (std::vector<std::string>{"p1", "p2", "host"}));
    EXPECT_EQ(HostCameraPolicy::devices(phones, "host", false), phones);
    EXPECT_EQ(HostCameraPolicy::devices({}, "host", true), std::vector<std::string>{"host"});
}

}  // namespace
}  // namespace mirola
