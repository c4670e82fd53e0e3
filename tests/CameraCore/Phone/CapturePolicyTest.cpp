/*
 * Checks the rules a phone follows while it captures and sends pictures: how fast to capture, when
 * to restart, which way up the picture goes, and what size and format leave the device. Most
 * checks call a rule with fixed inputs, with no object behind it, so they stand alone. The upload
 * slots are the exception: one object is carried through the whole test, and each expectation
 * depends on the calls before it.
 */
#include "CameraCore/Phone/CapturePolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace mirola;

TEST(CapturePolicy, RatesRestartsAnglesAndSmallRules) {
    // Pressure does not simply halve the rate: 30 drops to 15 at serious, while 10 stays 10 even
    // at critical.
    EXPECT_EQ(CapturePolicy::captureFPS(30, "serious"), 15);
    EXPECT_EQ(CapturePolicy::captureFPS(30, "fair"), 30);
    EXPECT_EQ(CapturePolicy::captureFPS(10, "critical"), 10);
    EXPECT_TRUE(CapturePolicy::sendsFrame(0.03, "nominal"));
    EXPECT_FALSE(CapturePolicy::sendsFrame(0.03, "shutdown"));
    // The state's name must match in case, so a capitalised one does not count as pressure.
    EXPECT_FALSE(CapturePolicy::underPressure("Serious"));
    EXPECT_EQ(CapturePolicy::thermalName(2), "serious");
    EXPECT_EQ(CapturePolicy::thermalName(7), "unknown");
    // The delay doubles from 1 second and stops at 30: 4 gives 16, and 5 gives 30 rather than 32.
    // A negative count is treated as 0.
    const std::pair<int, double> delays[] = {{-1, 1}, {0, 1}, {1, 2}, {4, 16}, {5, 30}, {9, 30}};
    for (auto [n, s] : delays) EXPECT_EQ(CapturePolicy::restartDelay(n), s) << n;
    struct Angle {
        double send, buffer;
        int result;
    };
    // The two angles add up and land on a quarter turn from 0 to 270: 90 + 270 is a full turn, so
    // 0. Ties go away from zero, so 45 gives 90 and -45 gives 270. NaN counts as 0.
    const Angle angles[] = {{90, 270, 0}, {-90, 0, 270}, {44, 46, 90}, {45, 0, 90}, {-45, 0, 270},
                            {std::numeric_limits<double>::quiet_NaN(), 180, 180}, {720, 90, 90}};
    for (const Angle& a : angles) EXPECT_EQ(CapturePolicy::previewAngle(a.send, a.buffer), a.result) << a.send << " " << a.buffer;
    EXPECT_EQ(CapturePolicy::afterInterruptionEnded(true, false), CaptureAction::restart);
    EXPECT_EQ(CapturePolicy::afterInterruptionEnded(true, true), CaptureAction::none);
    EXPECT_EQ(CapturePolicy::afterRuntimeError(false), CaptureAction::none);
    EXPECT_TRUE(CapturePolicy::camWantedAfterAnswer(true, false, true));
    EXPECT_FALSE(CapturePolicy::camWantedAfterAnswer(false, true, true));
    EXPECT_TRUE(CapturePolicy::holdsDisplayAwake(false, true, false));
    EXPECT_FALSE(CapturePolicy::holdsDisplayAwake(false, false, true));
    EXPECT_EQ(CapturePolicy::codeReading(true, false), CapturePolicy::CodeReading::frames);
    EXPECT_TRUE(CapturePolicy::readsCodeInFrame(0.45));
}

TEST(MountPolicy, CodesAndDefaults) {
    EXPECT_EQ(MountPolicy::flipped("pu"), "pd");
    EXPECT_EQ(MountPolicy::flipped("ll"), "lr");
    EXPECT_EQ(MountPolicy::flipped("xx"), "xx");
    EXPECT_EQ(MountPolicy::current(std::nullopt), "pu");
    // A code from the other pair cannot serve as the fallback, so lr gives the default pu while pd
    // is kept. A code in the first argument wins outright, even lr.
    EXPECT_EQ(MountPolicy::upright(std::nullopt, "lr"), "pu");
    EXPECT_EQ(MountPolicy::upright(std::nullopt, "pd"), "pd");
    EXPECT_EQ(MountPolicy::upright("lr", "pd"), "lr");
    EXPECT_EQ(MountPolicy::sideways(std::nullopt, "pd"), "lr");
    EXPECT_EQ(MountPolicy::sideways(std::nullopt, "ll"), "ll");
}

TEST(UploadSlots, OneUploadOneWaiting) {
    UploadSlots<char> s;
    EXPECT_EQ(s.offer('a'), 'a');
    // An empty answer means an upload is running and the item waits. Only one can wait, so c
    // replaces b and b is not sent.
    EXPECT_EQ(s.offer('b'), std::nullopt);
    EXPECT_EQ(s.offer('c'), std::nullopt);
    EXPECT_EQ(s.finished(), 'c');
    // Finishing a handed out c at once, so the slot is still busy until c finishes too.
    EXPECT_TRUE(s.uploading);
    EXPECT_EQ(s.finished(), std::nullopt);
    EXPECT_FALSE(s.uploading);
    EXPECT_EQ(s.offer('d'), 'd');
    s.offer('e');
    s.dropWaiting();
    EXPECT_FALSE(s.hasWaiting());
}

TEST(SendSize, ScaleFormatAndBitrate) {
    struct Case {
        double w, h;
        const char* choice;
        const char* pressure;
        std::optional<double> maxEdge;
        double scale;
    };
    // Full limits the shorter edge to 1080, whichever way the picture is turned: 4032x3024 scales
    // by 1080/3024. Serious pressure brings full down to the hd720 scale. The optional limit
    // applies to the longer edge, so 960 halves 1920, and 0 is ignored. Nothing is enlarged, and
    // an unusable size gives 1.
    const Case cases[] = {
        {1920, 1080, "full", "nominal", std::nullopt, 1},
        {1920, 1080, "hd720", "nominal", std::nullopt, 2.0 / 3},
        {1920, 1080, "full", "serious", std::nullopt, 2.0 / 3},
        {4032, 3024, "full", "nominal", std::nullopt, 1080.0 / 3024},
        {1080, 1920, "full", "nominal", std::nullopt, 1},
        {1920, 1080, "full", "nominal", 960, 0.5},
        {1920, 1080, "full", "nominal", 0, 1},
        {1280, 720, "full", "nominal", 4000, 1},
        {0, 720, "full", "nominal", std::nullopt, 1},
        {-5, 720, "full", "nominal", 100, 1},
        {std::nan(""), 720, "full", "nominal", 100, 1},
    };
    for (const Case& c : cases) EXPECT_NEAR(SendSize::scale(c.w, c.h, c.choice, c.pressure, c.maxEdge), c.scale, 1e-12) << c.w << "x" << c.h;
    EXPECT_EQ(SendFormats::choose(true, false), SendFormat::h264);
    EXPECT_EQ(SendFormats::choose(true, true), SendFormat::jpeg);
    EXPECT_EQ(SendFormats::choose(false, false), SendFormat::jpeg);
    // Each step includes its upper edge: 640 still gets the lowest rate and 641 the next. Above
    // 1920 the rate stops growing.
    const std::pair<int64_t, int64_t> rates[] = {{640, 900000}, {641, 1800000}, {1280, 3000000}, {1920, 6000000}, {3840, 6000000}};
    for (auto [edge, rate] : rates) EXPECT_EQ(SendFormats::h264Bitrate(edge), rate) << edge;
    EXPECT_EQ(VideoPaths::resolve(std::nullopt), VideoPath::ext);
    EXPECT_EQ(VideoPaths::resolve("OBS"), VideoPath::ext);
    EXPECT_EQ(VideoPaths::resolve("obs"), VideoPath::obs);
    // The stored text differs from the enumerator's name, so ext is not accepted as a raw value.
    EXPECT_EQ(VideoPaths::fromRawValue("extension"), VideoPath::ext);
    EXPECT_EQ(VideoPaths::fromRawValue("ext"), std::nullopt);
    EXPECT_EQ(VideoPaths::rawValue(VideoPaths::current), "extension");
}
