/*
 * Builds the rectangle lists and device specs that the header declares, each in a function-local
 * static made on first call. So devices() can call the two specs, and they the rectangle lists,
 * without depending on static initialization order, and the returned references stay valid until
 * exit.
 */
#include "Shared/CameraContract.h"

namespace mirola {

const std::vector<PixelRect>& CameraContract::blockRects() {
    // Mirrored about the centre of 1920 x 1080: 1440 + 240 = 1680 leaves the same 240 on the right
    // as on the left.
    static const std::vector<PixelRect> rects{
        {240, 180, 240, 240}, {1440, 180, 240, 240}, {1440, 660, 240, 240}, {240, 660, 240, 240}};
    return rects;
}

const std::vector<PixelRect>& CameraContract::portraitBlockRects() {
    static const std::vector<PixelRect> rects{
        {120, 180, 240, 240}, {720, 180, 240, 240}, {720, 1020, 240, 240}, {120, 1020, 240, 240}};
    return rects;
}

const CameraDeviceSpec& CameraContract::landscapeDevice() {
    // Values go in by field order, so two swapped strings would still compile.
    static const CameraDeviceSpec spec{
        std::string(deviceName),
        std::string(deviceUID),
        std::string(sourceStreamUID),
        std::string(sinkStreamUID),
        width,
        height,
        CameraDeviceSpec::Placeholder::resource,
        {{width, height}, {passThroughWidth, passThroughHeight}},
        blockRects(),
    };
    return spec;
}

const CameraDeviceSpec& CameraContract::portraitDevice() {
    static const CameraDeviceSpec spec{
        std::string(portraitDeviceName),
        std::string(portraitDeviceUID),
        std::string(portraitSourceStreamUID),
        std::string(portraitSinkStreamUID),
        portraitWidth,
        portraitHeight,
        CameraDeviceSpec::Placeholder::generated,
        {{portraitWidth, portraitHeight}},
        portraitBlockRects(),
    };
    return spec;
}

const std::vector<CameraDeviceSpec>& CameraContract::devices() {
    static const std::vector<CameraDeviceSpec> list{landscapeDevice(), portraitDevice()};
    return list;
}

}  // namespace mirola
