/*
 * Pins the contract between the app and the camera extension to literal values, so a change to one
 * of them fails here first. One test goes through the two camera devices in their fixed order; the
 * other covers format codes, the state property and the timer intervals.
 */
#include "Shared/CameraContract.h"

#include <gtest/gtest.h>

namespace mirola {
namespace {

// The app and the extension each build these from the same source, but a
// slip here still breaks the pair against an installed older extension.
TEST(CameraContractTest, DevicesAreTheTwoAgreedCameras) {
    const auto& devices = CameraContract::devices();
    // Stops the test on a wrong count, because the lines below index both entries.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], CameraContract::landscapeDevice());
    EXPECT_EQ(devices[1], CameraContract::portraitDevice());

    const auto& land = devices[0];
    EXPECT_EQ(land.name, "Mirola Camera");
    EXPECT_EQ(land.deviceUID, "13678FAA-3B79-490C-A396-5D6FE0F80CD2");
    EXPECT_EQ(land.sourceStreamUID, "8D6D0FF8-147B-4570-AC0B-912398F958C7");
    EXPECT_EQ(land.sinkStreamUID, "E4528556-2A58-4D10-8994-F57E5AD347CA");
    EXPECT_EQ(land.placeholder, CameraDeviceSpec::Placeholder::resource);
    // Vectors compare element by element, so a changed order of the sizes fails as well as a
    // changed size.
    EXPECT_EQ(land.acceptedSinkSizes, (std::vector<PixelSize>{{1920, 1080}, {1080, 1440}}));
    EXPECT_EQ(land.blockRects[2], (PixelRect{1440, 660, 240, 240}));

    const auto& port = devices[1];
    EXPECT_EQ(port.name, "Mirola Portrait");
    EXPECT_EQ(port.deviceUID, "21156F45-514F-42A9-96E8-142DEDC57F8C");
    EXPECT_EQ(port.sourceStreamUID, "78C968AA-763F-45AF-A14E-5BC7D95C3A11");
    EXPECT_EQ(port.sinkStreamUID, "07CBC638-CC19-47A4-86AD-518EC28452FE");
    EXPECT_EQ((PixelSize{port.width, port.height}), (PixelSize{1080, 1440}));
    EXPECT_EQ(port.placeholder, CameraDeviceSpec::Placeholder::generated);
    EXPECT_EQ(port.acceptedSinkSizes, (std::vector<PixelSize>{{1080, 1440}}));
    EXPECT_EQ(port.blockRects[2], (PixelRect{720, 1020, 240, 240}));
}

TEST(CameraContractTest, CodesAndSizesAgree) {
    EXPECT_EQ(CameraContract::pixelFormat, 0x42475241u);
    EXPECT_EQ(CameraContract::sourcePixelFormats[1], 0x32767579u);
    // The bytes are ASCII with the first letter highest: 70 6C 73 74 spells "plst", the letters
    // inside the property name below, so the two must change together.
    EXPECT_EQ(CameraContract::stateSelector, 0x706C7374u);
    EXPECT_EQ(CameraContract::statePropertyName, "4cc_plst_glob_0000");
    EXPECT_EQ(CameraContract::placeholderByteCount, CameraContract::width * CameraContract::height * 4);
    // One sixtieth of a second, half the tick interval of one thirtieth.
    EXPECT_DOUBLE_EQ(CameraContract::consumeInterval, 0.016666666666666666);
    EXPECT_DOUBLE_EQ(CameraContract::tickInterval, 0.03333333333333333);
}

}  // namespace
}  // namespace mirola
