#pragma once
// What the app and the camera extension agree on. Both compile this same
// source; a value that differs between them breaks the camera silently
// (the app never finds its sink stream, or cannot read who watches).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirola {

struct PixelSize {
    int64_t width = 0;
    int64_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct PixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t w = 0;
    int64_t h = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct RGB8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    friend bool operator==(const RGB8&, const RGB8&) = default;
};

struct CameraDeviceSpec {
    enum class Placeholder { resource, generated };

    std::string name;
    std::string deviceUID;
    std::string sourceStreamUID;
    std::string sinkStreamUID;
    int64_t width = 0;
    int64_t height = 0;
    Placeholder placeholder = Placeholder::generated;
    std::vector<PixelSize> acceptedSinkSizes;
    std::vector<PixelRect> blockRects;

    friend bool operator==(const CameraDeviceSpec&, const CameraDeviceSpec&) = default;
};

// Four-character code as the big-endian value of its ASCII letters.
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}

struct CameraContract {
    static constexpr int64_t contractVersion = 1;

    static constexpr std::string_view deviceName = "Mirola Camera";
    static constexpr std::string_view deviceUID = "13678FAA-3B79-490C-A396-5D6FE0F80CD2";
    static constexpr std::string_view sourceStreamUID = "8D6D0FF8-147B-4570-AC0B-912398F958C7";
    static constexpr std::string_view sinkStreamUID = "E4528556-2A58-4D10-8994-F57E5AD347CA";
    static constexpr int64_t width = 1920;
    static constexpr int64_t height = 1080;
    static constexpr int64_t passThroughWidth = 1080;
    static constexpr int64_t passThroughHeight = 1440;

    static constexpr std::string_view portraitDeviceName = "Mirola Portrait";
    static constexpr std::string_view portraitDeviceUID = "21156F45-514F-42A9-96E8-142DEDC57F8C";
    static constexpr std::string_view portraitSourceStreamUID = "78C968AA-763F-45AF-A14E-5BC7D95C3A11";
    static constexpr std::string_view portraitSinkStreamUID = "07CBC638-CC19-47A4-86AD-518EC28452FE";
    static constexpr int64_t portraitWidth = 1080;
    static constexpr int64_t portraitHeight = 1440;

    static constexpr int64_t sinkStreamIndex = 1;
    static constexpr uint32_t pixelFormat = fourCC("BGRA");
    static constexpr uint32_t sourcePixelFormats[2] = {fourCC("BGRA"), fourCC("2vuy")};
    static constexpr int32_t frameRate = 30;
    static constexpr int64_t sinkQueueSize = 1;
    static constexpr double consumeInterval = 1.0 / 60.0;
    static constexpr double tickInterval = 1.0 / 30.0;
    static constexpr double latestMaxAge = 1.5;
    static constexpr double heartbeatInterval = 1.0;
    // A state change that is only the heartbeat is told on every such beat
    // of the clock (a change of clients at once): each notice wakes every
    // bus client, and the app counts a heartbeat stale only after 5 s.
    static constexpr double heartbeatNoticeInterval = 2.0;
    static constexpr double countersLogInterval = 10.0;

    static constexpr std::string_view statePropertyName = "4cc_plst_glob_0000";
    static constexpr uint32_t stateSelector = fourCC("plst");

    static constexpr std::string_view placeholderResourceName = "placeholder";
    static constexpr int64_t placeholderByteCount = 8294400;  // 1920 x 1080 x 4
    static constexpr RGB8 placeholderBackgroundRGB{28, 30, 34};
    static constexpr PixelRect knownPatchRect{64, 64, 64, 64};
    static constexpr RGB8 placeholderPatchRGB{52, 44, 40};

    static constexpr int64_t blockStepTicks = 15;
    static constexpr std::string_view logSubsystem = "ex.mirola.mac.camera";
    static constexpr std::string_view hostSigningID = "ex.mirola.mac";

    static const std::vector<PixelRect>& blockRects();
    static const std::vector<PixelRect>& portraitBlockRects();
    static const CameraDeviceSpec& landscapeDevice();
    static const CameraDeviceSpec& portraitDevice();
    // Landscape first: the extension creates its devices in this order.
    static const std::vector<CameraDeviceSpec>& devices();
};

}  // namespace mirola

template <>
struct std::hash<mirola::PixelSize> {
    size_t operator()(const mirola::PixelSize& s) const noexcept {
        const size_t a = std::hash<int64_t>{}(s.width);
        const size_t b = std::hash<int64_t>{}(s.height);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
