// The camera window on a manual main queue against a scripted pipeline:
// who is there without a picture, the live picture with its rate and size,
// a damaged picture, closing and reopening, and the smallest size.
#include <gtest/gtest.h>

#include <mutex>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/CameraWindow.h"
#include "tests/Sources/Panel/PanelPictures.h"
#include "tests/Sources/PanelWindows/WindowTestSupport.h"
#include "tests/Support/Jpeg.h"
#include "tests/Support/WaitFor.h"
#include "tools/PanelShots/StandIns.h"

using namespace mirola;
using namespace mirola::windowtest;

namespace {

// A phone-like scene (sky, desk, lamp) as JPEG bytes.
std::vector<uint8_t> scene(int w, int h) {
    const QImage img = lampScene(w, h);
    return test::jpegOf(img.constBits(), w, int(img.bytesPerLine()), h, TJPF_BGRX, TJSAMP_420, 85);
}

using Pipeline = paneltest::ScriptedPipeline;

struct Heard {
    bool mic = false, cable = false;
    std::optional<std::string> talking;
};

class CameraWindow : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    std::shared_ptr<ManualQueue> main = ManualQueue::create(10, "main");
    Pipeline pipe;
    StreamServer server{pipe.reader(), main};
    Heard heard;
    int closedCalls = 0;
    std::shared_ptr<CameraWindowModel> model = CameraWindowModel::create(
        {[this] { return heard.mic; }, [this] { return heard.cable; }, [this] { return heard.talking; }}, server, main);
    PreviewController controller{model, [this] { ++closedCalls; }};

    // Moves the clock one poll at a time, each once the last was answered,
    // until `done` holds.
    template <class Pred>
    bool pollUntil(Pred done) {
        return test::waitFor([&] {
            main->runUntilIdle();
            if (done()) return true;
            if (!model->feedInFlight()) main->advance(CameraWindowModel::feedInterval);
            return done();
        }, 10);
    }
    void showPicture(int64_t n) {
        ASSERT_TRUE(pollUntil([&] { return lastShown == n; }));
    }
    int64_t lastShown = -1;
    QString status() { return controller.view()->statusText(); }
};

}  // namespace

TEST(CameraWindowText, StatusLine) {
    struct Case {
        bool live;
        std::optional<int> fps;
        bool connected;
        const char* text;
    } cases[] = {
        {true, std::nullopt, false, "Live"},
        {true, 30, true, "Live, 30 fps"},
        {true, 0, false, "Live, 0 fps"},
        {false, 24, true, "No picture"},
        {false, std::nullopt, false, "No phone"},
    };
    for (const auto& c : cases) EXPECT_EQ(CameraWindowModel::statusText(c.live, c.fps, c.connected), c.text) << c.text;
}

TEST_F(CameraWindow, WithoutAPictureItSaysWhoIsThere) {
    struct Case {
        Heard heard;
        const char* text;
    } cases[] = {
        {{}, "No phone"},
        {{true, false, std::nullopt}, "No picture"},
        {{false, true, std::nullopt}, "No picture"},
        {{false, false, "Ann\u2019s iPhone"}, "No picture"},
    };
    for (const auto& c : cases) {
        heard = c.heard;
        controller.show();
        main->runUntilIdle();
        EXPECT_EQ(status(), c.text);
        EXPECT_FALSE(model->live());
        // The no-picture view, not a picture: the well's centre shows no scene colours.
        const QImage shot = render(*controller.view());
        EXPECT_LT(distance(shot.pixel(controller.view()->pictureArea().center().toPoint() + QPoint(0, 60)), 0xFF2B2E39), 40);
        if (c.heard.talking) shoot(*controller.window(), "camera-window-no-picture.png");
        controller.window()->close();
        pump();
    }
    EXPECT_EQ(closedCalls, 4);
}

TEST_F(CameraWindow, LivePictureRateSizeAndDamage) {
    model->pictureChanges().add([this] { lastShown = model->picture() ? pipe.count : 0; });
    controller.show();
    pipe.picture(1, scene(1280, 720));
    showPicture(1);
    EXPECT_TRUE(model->live());
    EXPECT_TRUE(model->connected());
    EXPECT_EQ(model->resolution(), "1280\u00D7720");
    // No rate before the first status tick after going live.
    EXPECT_EQ(status(), "Live 1280\u00D7720");

    pipe.picture(31, scene(1280, 720));
    showPicture(31);
    main->advance(11 - main->now());  // the first status tick, one second after opening
    ASSERT_TRUE(model->fps().has_value());
    EXPECT_EQ(status(), "Live, " + QString::number(*model->fps()) + " fps 1280\u00D7720");
    // 30 or 31 pictures since the first count, a second or a few polls less.
    EXPECT_GE(*model->fps(), 29);
    EXPECT_LE(*model->fps(), 33);

    // Letterboxed: the picture keeps its 16:9 inside the well and is drawn.
    const QRectF at = controller.view()->pictureRect();
    EXPECT_NEAR(at.width() / at.height(), 16.0 / 9.0, 0.01);
    EXPECT_TRUE(controller.view()->pictureArea().contains(at.adjusted(1, 1, -1, -1)));
    const QImage shot = render(*controller.view());
    EXPECT_LT(distance(shot.pixel(at.center().toPoint()), qRgb(200, 170, 130)), 60);
    shoot(*controller.window(), "camera-window-live.png");

    pipe.picture(32, {0xFF, 0xD8, 0x00, 0x01, 0x02});
    ASSERT_TRUE(pollUntil([&] { return model->picture() == nullptr; }));
    EXPECT_TRUE(model->live());
    EXPECT_EQ(model->resolution(), std::nullopt);
}

TEST_F(CameraWindow, ClosingStopsAndReopeningStartsClean) {
    model->pictureChanges().add([this] { lastShown = model->picture() ? pipe.count : 0; });
    controller.show();
    QWidget* first = controller.window();
    pipe.picture(1, scene(640, 480));
    showPicture(1);
    main->advance(1.0);
    ASSERT_TRUE(model->live());

    first->close();
    EXPECT_FALSE(model->running());
    EXPECT_EQ(model->picture(), nullptr);
    EXPECT_FALSE(model->live());
    EXPECT_EQ(model->fps(), std::nullopt);
    EXPECT_EQ(model->resolution(), std::nullopt);
    EXPECT_EQ(closedCalls, 0);  // the presence rule runs on a later turn
    EXPECT_EQ(AppPresence::shared().current(), Presence::regular);
    pump();
    EXPECT_EQ(closedCalls, 1);
    EXPECT_EQ(AppPresence::shared().current(), Presence::accessory);
    // Once a poll still on its way has come back, nothing is left to run.
    ASSERT_TRUE(test::waitFor([&] {
        main->runUntilIdle();
        return !model->feedInFlight();
    }));
    EXPECT_FALSE(main->nextDeadline().has_value()) << "a timer survived the close";
    EXPECT_EQ(model->picture(), nullptr);

    controller.show();
    EXPECT_EQ(AppPresence::shared().current(), Presence::regular);
    EXPECT_EQ(controller.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(model->live());  // until the feed's first answer
    showPicture(1);
    EXPECT_TRUE(model->live());
    EXPECT_EQ(model->fps(), std::nullopt);

    // Never smaller than 640 x 420.
    first->resize(300, 200);
    pump();
    EXPECT_GE(first->width(), 640);
    EXPECT_GE(first->height(), 420);
}
