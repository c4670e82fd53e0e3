// What the Vantry window draws, read back from its pixels: the placeholder
// with no picture, the tips' ring and card with its shadow, the dimmed delay
// row of a muted microphone and the Auto button's mark; hover and press
// feedback; and where the window opens.
#include <cmath>

#include <QAbstractButton>
#include <QGraphicsEffect>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QTest>

#include "Sources/PanelViews/Marks.h"
#include "Sources/VantryViews/VantryParts.h"
#include "tests/Sources/VantryViews/VantryWindowRig.h"
#include "tests/Support/Touch.h"

namespace mirola {
namespace {

using VantryDrawing = test::VantryWindowRig;

bool lime(const QColor& c) {
    return std::abs(c.red() - 0xC6) < 30 && std::abs(c.green() - 0xF0) < 30 && std::abs(c.blue() - 0x6A) < 40;
}

// Lime pixels on the line 3 points outside each edge of `target`, where the tips' ring runs.
int ringPixels(const QImage& image, const QRect& target) {
    int n = 0;
    for (int x = target.left() + 16; x < target.right() - 16; x += 4)
        n += lime(image.pixelColor(x, target.top() - 3)) + lime(image.pixelColor(x, target.bottom() + 3));
    for (int y = target.top() + 16; y < target.bottom() - 16; y += 4)
        n += lime(image.pixelColor(target.left() - 3, y)) + lime(image.pixelColor(target.right() + 3, y));
    return n;
}

int lightness(const QImage& image, int x, int y) { return image.pixelColor(x, y).lightness(); }

int brightest(const QImage& image, const QRect& area) {
    int most = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) most = std::max(most, lightness(image, x, y));
    return most;
}

TEST_F(VantryDrawing, NoPictureShowsThePhoneGlyphAndHowToGetOne) {
    auto* program = view->programView();
    const QImage shown = program->grab().toImage();
    // The placeholder as the design kit draws it, over the program's ground.
    const QRectF pic = program->pictureRect();
    QImage expected(shown.size(), shown.format());
    expected.fill(Qt::transparent);
    {
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(pic, Theme::ground.resolve());
        NoPicture::draw(p, pic.adjusted(24, 0, -24, 0), false, 40, 20);
    }
    // Glyph and sentence sit in the middle band; the label and spots are elsewhere.
    const QRect band(int(pic.left() + 30), int(pic.center().y() - 50), int(pic.width() - 60), 100);
    int differing = 0, inked = 0;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.left(); x <= band.right(); ++x) {
            differing += shown.pixel(x, y) != expected.pixel(x, y);
            inked += expected.pixelColor(x, y).lightness() > 90;
        }
    EXPECT_GT(inked, 400) << "the placeholder draws a glyph and words";
    EXPECT_EQ(differing, 0);
    EXPECT_STREQ(NoPicture::text(false), "Connect your phone to see the picture");
}

// Pixels of two drawings of one widget that differ by more than a filter's
// rounding.
int differing(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            n += std::abs(p.red() - q.red()) > 12 || std::abs(p.green() - q.green()) > 12 ||
                 std::abs(p.blue() - q.blue()) > 12;
        }
    return n;
}

// The program and the tiles drawn from the pictures the feed scaled for the
// window show what scaling them as they were drawn showed, in the same place.
TEST_F(VantryDrawing, PicturesTheFeedScaledDrawAsScalingThemInPlaceDid) {
    pipe->advance(1.0);  // a call app's camera runs: the program is composed
    postBoth();
    pictures();
    postBoth();  // into the program the model made of them
    pipe->advance(0.3);
    auto* program = view->programView();
    auto* tile = view->tileRow()->tiles()[0]->picture();
    // Each part as the window shows it, over the window's backdrop.
    const auto shown = [&](QWidget* part) {
        return view->grab(QRect(part->mapTo(view.get(), QPoint()), part->size())).toImage();
    };
    const auto tick = [&] {
        feedQueue->advance(VantryFeed::tickInterval * VantryFeed::thumbnailEvery);
        main->runUntilIdle();
    };
    // Scaled for a size the window does not draw at: drawn the old way (and
    // the drawing tells the feed its sizes).
    model->feed().setProgramBox({1, 1});
    model->feed().setTileBox({1, 1});
    tick();
    const QImage inPlace = shown(program), tileInPlace = shown(tile);
    tick();
    ASSERT_TRUE(model->program()->image());
    ASSERT_TRUE(model->program()->shown());
    const QRectF pic = program->pictureRect();
    EXPECT_EQ(model->program()->box(), (PictureBox{int(std::lround(pic.width())), int(std::lround(pic.height()))}));
    ASSERT_EQ(model->tiles()->shown().count("phone-a"), 1u);
    const QImage scaled = shown(program), tileScaled = shown(tile);
    ASSERT_EQ(scaled.size(), inPlace.size());
    ASSERT_EQ(tileScaled.size(), tileInPlace.size());
    // Only the picture's side columns may differ: drawn in place where they
    // fell between device pixels, they were blended with the ground.
    EXPECT_LE(differing(scaled, inPlace), scaled.height() * 2) << "the program";
    EXPECT_LE(differing(tileScaled, tileInPlace), tileScaled.height() * 2) << "a tile";
    EXPECT_NE(scaled, inPlace) << "drawn the new way";
}

TEST_F(VantryDrawing, TipsOpenWhenKeyRingTheirTargetAndFloatOnASoftShadow) {
    postBoth();
    QWidget other;
    other.show();
    ASSERT_TRUE(activate(other));
    pictures();
    EXPECT_FALSE(view->tip()) << "two live cameras, but another window is in front";
    const QImage before = drawn();
    ASSERT_TRUE(activate(*view));
    ASSERT_EQ(view->tip(), 0) << "the window became key with two live cameras";
    EXPECT_EQ(defaults->boolean("vantryTipsSeen"), true);

    // The first step rings the layout row, and the card floats on a soft shadow.
    QImage image = drawn();
    const QRect layout = view->tipTarget(VantryStepID::layout);
    EXPECT_EQ(ringPixels(before, layout), 0);
    EXPECT_GT(ringPixels(image, layout), 20);
    const QRect card = view->tipCard()->geometry();
    ASSERT_TRUE(card.isValid());
    EXPECT_EQ(image.pixelColor(card.left() + 8, card.center().y()), Theme::card.resolve()) << "the card's own fill";
    // Below the card the shadow darkens what was there and fades out going down.
    const int x = card.center().x(), under = card.bottom() + 6, far = card.bottom() + 40;
    EXPECT_LT(lightness(image, x, under), lightness(before, x, under));
    EXPECT_LT(lightness(image, x, under), lightness(image, x, far));
    // No square band: at the card's rounded bottom corners the shadow is as
    // soft just inside the card's square as just outside it.
    for (int cx : {card.left() + 1, card.right() - 1}) {
        const int out = cx == card.left() + 1 ? card.left() - 3 : card.right() + 3;
        EXPECT_LE(std::abs(lightness(image, cx, card.bottom() - 1) - lightness(image, out, card.bottom() - 1)), 3)
            << cx;
    }

    // Next, by the mouse, walks to the record step; with no Record button in
    // the bar it rings nothing and the card sits under the window's middle.
    auto buttons = view->tipCard()->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 2);
    QAbstractButton* next = buttons[1];
    for (int step = 1; step <= 3; ++step) {
        QTest::mouseClick(next, Qt::LeftButton);
        ASSERT_EQ(view->tip(), step);
    }
    EXPECT_EQ(next->accessibleName(), "Done");
    EXPECT_FALSE(view->recordButton()->isVisible());
    image = drawn();
    EXPECT_EQ(ringPixels(image, view->tipsButton()->geometry()), 0) << "the \"?\" button is no record button";
    EXPECT_EQ(view->tipCard()->geometry().center(), QPoint(view->width() / 2 - 1, view->height() / 2 + 91 - 1));
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_FALSE(view->tip());
    EXPECT_FALSE(view->tipCard()->isVisible());
    EXPECT_EQ(drawn(), before) << "nothing of the walkthrough stays drawn";

    // It opened by itself once; "?" opens it again.
    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(activate(*view));
    EXPECT_FALSE(view->tip());
    QTest::mouseClick(view->tipsButton(), Qt::LeftButton);
    EXPECT_EQ(view->tip(), 0);
}

TEST_F(VantryDrawing, AMutedMicDimsItsWholeDelayRowAndAutoCarriesItsMark) {
    postBoth();
    auto* tile = view->tileRow()->tiles()[0];
    QWidget* row = tile->delayRow();
    const QRect area = row->geometry();
    EXPECT_GT(brightest(tile->grab().toImage(), area), 200) << "the lit Auto pill and the slider's knob";
    QTest::mouseClick(tile->micSwitch(), Qt::LeftButton);
    ASSERT_FALSE(model->devices()[0].micOn);
    EXPECT_FALSE(row->isEnabled());
    EXPECT_LT(brightest(tile->grab().toImage(), area), 130) << "the pill, slider and value all at 0.4";
    const bool automatic = model->devices()[0].autoDelay;
    auto* pill = row->findChildren<QAbstractButton*>().value(0);
    ASSERT_NE(pill, nullptr);
    QTest::mouseClick(pill, Qt::LeftButton);
    EXPECT_EQ(model->devices()[0].autoDelay, automatic) << "the dimmed row takes no clicks";
    QTest::mouseClick(tile->micSwitch(), Qt::LeftButton);
    EXPECT_GT(brightest(tile->grab().toImage(), area), 200);

    // The Auto button shows the waveform mark before its word.
    const QImage button = view->layoutRow()->autoButton()->grab().toImage();
    const int mid = button.height() / 2;
    EXPECT_GT(brightest(button, QRect(14, mid - 6, 14, 13)), 180) << "the mark";
    EXPECT_GT(brightest(button, QRect(34, mid - 6, button.width() - 48, 13)), 180) << "the word";
    EXPECT_LT(brightest(button, QRect(4, mid - 6, 8, 13)), 100) << "14 points of room before the mark";
}

TEST_F(VantryDrawing, ButtonsBrightenUnderThePointerAndADimmedRowShowsNoHand) {
    postBoth();
    view->setTip(std::nullopt);
    auto* tile = view->tileRow()->tiles()[0];
    QAbstractButton* camera = tile->cameraSwitch();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->cursor().shape(), Qt::PointingHandCursor);
    const bool on = model->devices()[0].cameraOn;
    const test::TouchLooks looks = test::touch(*view, *camera);
    // The most any pixel of the button rose: its opaque ink by the whole lift.
    auto most = [&](const QImage& lit) {
        const QRect area(camera->mapTo(view.get(), QPoint()), camera->size());
        int rise = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                rise = std::max(rise, lit.pixelColor(x, y).red() - looks.idle.pixelColor(x, y).red());
        return rise;
    };
    EXPECT_NEAR(most(looks.hovered), 10, 2);
    EXPECT_NEAR(most(looks.pressed), 20, 2);
    EXPECT_NE(model->devices()[0].cameraOn, on) << "the press was a click";

    QTest::mouseClick(tile->micSwitch(), Qt::LeftButton);
    ASSERT_FALSE(tile->delayRow()->isEnabled());
    auto* pill = tile->delayRow()->findChildren<QAbstractButton*>().value(0);
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(tile->micSwitch(), Qt::LeftButton);
    EXPECT_EQ(pill->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(VantryDrawing, TheWindowOpensCentredAndKeepsItsPlace) {
    VantryWindowController controller(model);
    controller.popUp();
    QWidget* window = controller.window();
    ASSERT_NE(window, nullptr);
    const QRect screen = window->screen()->availableGeometry();
    ASSERT_GT(screen.width(), 880) << "the test screen holds the window";
    // Within the frame the window system adds once it shows.
    EXPECT_LE((window->frameGeometry().center() - screen.center()).manhattanLength(), 8);
    window->close();
    window->move(40, 30);
    controller.show();
    EXPECT_EQ(window->pos(), QPoint(40, 30)) << "the same window, where it was left";
}

}  // namespace
}  // namespace mirola
