// The panel's views under the offscreen platform: sizes, which controls
// exist and are enabled in each model state, clicks reaching the actions,
// and rendered pictures checked at known points (colours, no golden files).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/Panel/PanelSettingsRows.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/Marks.h"
#include "Sources/PanelViews/MenuPanelController.h"
#include "Sources/PanelViews/MenuPanelView.h"
#include "Sources/PanelViews/PanelSettingsView.h"
#include "tests/Support/Keys.h"
#include "tests/Support/QtApp.h"
#include "tests/Support/Touch.h"
#include "tests/Support/WaitFor.h"
#include "tests/Sources/PanelViews/PanelViewsFixture.h"
#include "tools/PanelShots/StandIns.h"

using namespace mirola;

using PanelViews = paneltest::PanelViews;

TEST_F(PanelViews, PairingStateShowsTheQRTileCodeRowAndNotConnected) {
    // A missing microphone driver is what makes the setup unfinished here, which gives the
    // settings button its dot and its longer name.
    r.mic = MicDriverStatus::missing;
    model->refreshState(false);
    EXPECT_EQ(view->size(), QSize(380, 560));
    QImage img = render();
    // The white tile in the well, the lime code digits, the lime band under the status.
    EXPECT_TRUE(near(img.pixelColor(QPointF(PanelLayout::well.center()).toPoint() - QPoint(100, 100)), Qt::white));
    // Counts pixels because the digits' edges are blended: more than 40 in the code's corner must
    // lie within 20 per channel of lime.
    EXPECT_GT(countNear(img, QRect(250, 410, 110, 40), Theme::lime.resolve()), 40);
    // Looks along one row near the bottom. Pure lime (198, 240, 106) passes, since 240 is above
    // 198 + 30 and 106 + 50, and so do darker blends of it; 300 of the 380 columns must pass.
    int green = 0;
    for (int x = 0; x < 380; ++x) {
        QColor c = img.pixelColor(x, 550);
        green += c.green() > c.red() + 30 && c.green() > c.blue() + 50;
    }
    EXPECT_GT(green, 300);
    // The lilac dot on the settings button.
    EXPECT_TRUE(near(img.pixelColor(PanelLayout::settingsButton.right() - 6, PanelLayout::settingsButton.top() + 6),
                     Swatch{0xBBA8F7}.resolve()));

    // Controls are found by their accessible name, so each lookup also checks the words a screen
    // reader gets. A null result means there is no such control.
    ASSERT_TRUE(control("Settings, setup is not finished"));
    EXPECT_EQ(control("Settings, setup is not finished")->toolTip(), "Setup is not finished");
    ASSERT_TRUE(control("Pair a phone"));
    // The digits are set apart so that they are read one at a time and not as one large number.
    EXPECT_TRUE(control("Pair a phone")->accessibleDescription().endsWith("Pairing code 4 8 2 9 1 3"));
    EXPECT_EQ(control("Camera, off. Open the camera window"), nullptr);  // no foot row under the QR
    ASSERT_TRUE(control("iPhone or iPad"));
    EXPECT_EQ(control("iPhone or iPad")->accessibleDescription(), "Not connected");
    EXPECT_EQ(control("Open Vantry"), nullptr);
}

// The pairing QR code's modules follow the size rule on the code alone (its
// quiet zone outside the rule): whole pixels, as many as fit 94 % of the tile.
TEST_F(PanelViews, QRCodeModulesAreSizedOnTheBareCode) {
    model->refreshState(false);
    // Makes the code again from the invite the model holds, so the module count below belongs to
    // the very code on screen.
    ImageRef qr = QRCodeImage::make(model->state().invite);
    ASSERT_TRUE(qr);
    const int modules = int(InviteQRTile::codeWidth(qr->width()));
    const int module = int(InviteQRTile::module(InviteQRTile::panelSide, 1, modules));
    // The whole-number division rounds down. If 94 % of the tile were 235 pixels and the code had
    // 41 modules, a module would be 5 pixels and the code 205 wide.
    ASSERT_EQ(module, int(InviteQRTile::panelSide * 0.94) / modules);
    QImage img = render();
    const double side = InviteQRTile::panelSide;
    const QRect tile = QRectF(PanelLayout::well.center().x() - side / 2, PanelLayout::well.center().y() - side / 2, side,
                              side).toAlignedRect();
    // Grows into the smallest box around the dark pixels, starting from an empty rectangle. The
    // outer 8 pixels of the tile are left out, because the well showing at the rounded corners
    // would otherwise count as part of the code.
    QRect dark;
    for (int y = tile.top(); y <= tile.bottom(); ++y)
        for (int x = tile.left(); x <= tile.right(); ++x)
            if (qGray(img.pixel(x, y)) < 100 && tile.adjusted(8, 8, -8, -8).contains(x, y)) dark |= QRect(x, y, 1, 1);
    EXPECT_EQ(dark.width(), modules * module);
    EXPECT_EQ(dark.height(), modules * module);
    // The top-left finder: a dark ring one module wide, a light one, a dark core of three.
    std::vector<int> runs;
    // The middle of the fourth module row. A finder is seven modules high, so this row runs
    // through its centre and crosses the ring, the gap and the core.
    const int row = dark.top() + module * 3 + module / 2;
    // Goes one pixel past the finder's seven modules. That pixel is the light border next to it,
    // which is the last run of 1 expected below.
    for (int x = dark.left(), n = 0; x <= dark.left() + 7 * module; ++x, ++n) {
        const bool d = qGray(img.pixel(x, row)) < 100;
        // A new run starts at the first pixel and wherever a pixel differs from its left
        // neighbour; the line after it counts the pixel into the current run.
        if (x == dark.left() || d != (qGray(img.pixel(x - 1, row)) < 100)) runs.push_back(0);
        ++runs.back();
    }
    EXPECT_EQ(runs, (std::vector<int>{module, module, 3 * module, module, module, 1}));
    // The tile stays a rounded white square: its corner shows the well.
    EXPECT_FALSE(near(img.pixelColor(tile.topLeft() + QPoint(1, 1)), Qt::white));
}

TEST_F(PanelViews, LiveCameraShowsThePictureAndOrientationChoiceActs) {
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    QImage red(640, 360, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(200, 30, 30));
    // The picture handed to the model refers to these pixels by address, so the shared pointer
    // goes along with it to keep them alive.
    auto keep = std::make_shared<QImage>(red);
    model->picture().set(std::make_shared<const Image>(keep, keep->constBits(), 640, 360, size_t(keep->bytesPerLine()), true));
    QImage img = render();
    // A point inside the well, which must have the picture's red and not the QR tile's white.
    EXPECT_TRUE(near(img.pixelColor(190, 110), QColor(200, 30, 30)));
    // The camera pill's disc is lime while live.
    HitArea* pill = control("Camera, live. Open the camera window");
    ASSERT_TRUE(pill);
    // Sampled 14 pixels above the pill's middle line, to hit the disc's own colour and not the
    // glyph at its centre.
    EXPECT_TRUE(near(img.pixelColor(pill->geometry().left() + 22, pill->geometry().center().y() - 14), Theme::lime.resolve()));
    pill->click();
    EXPECT_EQ(calls.back(), "openPreview");

    HitArea* portrait = control("Portrait");
    ASSERT_TRUE(portrait);
    EXPECT_TRUE(portrait->isEnabled());
    portrait->click();
    EXPECT_EQ(calls.back(), "portrait");
    // The choice is in the model's state straight after the click, with no refresh in between.
    EXPECT_EQ(model->state().orientation, CameraOrientation::portrait);
    EXPECT_TRUE(test::read(control("Portrait")).checked);
    size_t before = calls.size();
    control("Portrait")->click();  // already chosen: nothing
    EXPECT_EQ(calls.size(), before);

    control("Mic, live. Open the level meter")->click();
    EXPECT_EQ(calls.back(), "openMeter");
    EXPECT_EQ(control("Ann")->accessibleDescription(), "Connected \u00B7 Wi-Fi");
}

TEST_F(PanelViews, OrientationDisabledWithNothingLiveAndVantryRowForTwoDevices) {
    // The talking phone counts as P1 and the seated device as P2, which makes the two devices that
    // the Vantry row reports further down.
    r.talking = "Ann";
    r.seated = {"P2"};
    model->refreshState(false);
    model->setShowingSettings(true);  // hides the code (nothing live), then back
    model->setShowingSettings(false);
    // A heard phone keeps the code showing; the Vantry row waits for no code.
    EXPECT_EQ(MenuPanelView::lowerRow(model->state()), MenuPanelView::LowerRow::pairingCode);
    // Live sound is what ends the pairing code here; with the code gone, the lower row is free for
    // Vantry.
    r.micLive = true;
    model->refreshState(false);
    EXPECT_EQ(MenuPanelView::lowerRow(model->state()), MenuPanelView::LowerRow::vantry);
    ASSERT_TRUE(control("Open Vantry"));
    EXPECT_EQ(control("Open Vantry")->accessibleDescription(), "2 devices sending");
    control("Open Vantry")->click();
    EXPECT_EQ(calls.back(), "openVantry");
    r.micLive = false;
    r.talking.reset();
    r.seated.clear();
    model->refreshState(false);
    EXPECT_FALSE(control("Portrait"));  // the QR shows again
    // lowerRow() needs nothing but a state, so states built by hand can show which row wins
    // without driving the model there.
    PanelState s;
    // One device alone does not bring the Vantry row; the case above had two.
    s.devicesSending = 1;
    EXPECT_EQ(MenuPanelView::lowerRow(s), MenuPanelView::LowerRow::none);
    // A recording brings the row by itself, even with no device sending.
    s.vantryRecording = true;
    s.devicesSending = 0;
    EXPECT_EQ(MenuPanelView::lowerRow(s), MenuPanelView::LowerRow::vantry);
    // The pairing code goes before Vantry, even while it records.
    s.pairingCode = "123 456";
    EXPECT_EQ(MenuPanelView::lowerRow(s), MenuPanelView::LowerRow::pairingCode);
}

TEST_F(PanelViews, SettingsPageRowsStatesAndBack) {
    model->refreshState(false);
    control("Settings")->click();
    ASSERT_TRUE(model->showingSettings());
    // The page opens at once, but its details arrive through the main queue, so they must be
    // delivered before the rows are checked.
    settle();
    ASSERT_TRUE(model->details().cameraDevice);
    QImage img = render();
    // The strip waves at the foot instead of the tall pool.
    EXPECT_TRUE(near(img.pixelColor(190, 400), Theme::ground.resolve(), 16) ||
                near(img.pixelColor(190, 400), Theme::card.resolve(), 16));
    ASSERT_TRUE(control("Forget paired phones"));
    // No phone is paired and none is present yet, so the two rows that need one are there but
    // disabled.
    EXPECT_FALSE(control("Forget paired phones")->isEnabled());
    EXPECT_FALSE(control("Use iPhone as mic and camera")->isEnabled());
    EXPECT_TRUE(control("Restore previous devices")->isEnabled());
    EXPECT_FALSE(test::read(control("Launch at login")).checked);
    EXPECT_EQ(control("Code for a new phone")->accessibleDescription(), "Pairing code 4 8 2 9 1 3");
    // The action merely writes down the call and the login source still answers false, so the
    // switch has no reason to turn on.
    control("Launch at login")->click();
    EXPECT_EQ(calls.back(), "toggleLogin");
    EXPECT_FALSE(test::read(control("Launch at login")).checked);  // follows the model, not the press

    r.paired = 2;
    r.phonePresent = true;
    // The rows draw on both the model's state and the details loaded apart from it, so both are
    // brought up to date before the new readings are checked.
    model->refreshState();
    model->loadDetails();
    settle();
    ASSERT_TRUE(control("Forget paired phones")->isEnabled());
    EXPECT_EQ(control("Paired")->accessibleDescription(), "2 phones");
    control("Forget paired phones")->click();
    EXPECT_EQ(calls.back(), "forgetPhones");
    control("Use iPhone as mic and camera")->click();
    EXPECT_EQ(calls.back(), "useIPhone");

    control("Back")->click();
    EXPECT_FALSE(model->showingSettings());
    EXPECT_TRUE(control("Settings"));
}

namespace {
// The regions of the paint events a widget gets.
struct PaintLog : QObject {
    // Notes the region before the widget paints, and returns false so that the event still reaches
    // it. Returning true would swallow the paint.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
    std::vector<QRegion> regions;
};
}  // namespace

// The settings page's wave strip moves on screen as the main page's waves
// do, and stands still under reduce motion.
TEST_F(PanelViews, SettingsWavesMoveUnlessReduceMotionIsOn) {
    model->refreshState(false);
    control("Settings")->click();
    settle();
    // The lowest 48 pixels of the 380 x 560 panel, where the strip waves run.
    const QRect strip(0, 560 - 48, 380, 48);
    // Leaves the clock fixed at t when it returns, so a test that wants running animation has to
    // release it afterwards.
    auto at = [&](double t) {
        view->setFixedTime(t);
        return render().copy(strip);
    };
    EXPECT_NE(at(4.5), at(6));

    PaintLog paints;
    view->installEventFilter(&paints);
    // Gives the clock back to the view. With a fixed time the waves would have nothing to move by.
    view->setFixedTime(std::nullopt);
    EXPECT_TRUE(view->animating());
    // Repaints come from the event loop, so the condition has to run it on each try. Asking for
    // three paints that touch the strip keeps one stray repaint from passing as animation.
    EXPECT_TRUE(test::waitFor(
        [&] {
            test::qtApp().processEvents();
            return std::count_if(paints.regions.begin(), paints.regions.end(),
                                 [&](const QRegion& r) { return r.intersects(strip); }) >= 3;
        },
        20));
    view->removeEventFilter(&paints);

    view->setReduceMotion(true);
    EXPECT_FALSE(view->animating());
    // The clock is set to two moments that gave different strips above; with reduce motion on they
    // must give the same one.
    EXPECT_EQ(at(4.5), at(6));
}

// With a phone connected and its sound live, the panel ticks at most 20
// times a second and repaints only the waves, the thread and the trace.
TEST_F(PanelViews, FramesRepaintOnlyWhatMovesAtMostTwentyTimesASecond) {
    r.talking = "Ana\u2019s phone";
    r.micLive = true;
    model->refreshState(false);
    ASSERT_TRUE(model->state().connected);
    view->setFixedTime(std::nullopt);
    // Lets the repaints left over from showing and refreshing happen before the log is attached.
    // They may cover the whole panel and would break the region check at the end.
    test::qtApp().processEvents();
    PaintLog paints;
    view->installEventFilter(&paints);
    ASSERT_TRUE(view->animating());
    // At most 20 frames a second means at least 1000 / 20 = 50 ms between them.
    EXPECT_GE(view->frameIntervalMs(), 50);
    const QRegion moving = view->movingRegion();
    EXPECT_TRUE(moving.intersects(QRectF(PanelLayout::threadOrigin, ThreadLine::size).toAlignedRect()));
    EXPECT_TRUE(moving.intersects(PanelLayout::micRow.toAlignedRect()));
    EXPECT_TRUE(moving.contains(QPoint(190, 550)));
    // The well's lowest 20 pixels are left out of the check, so just the part above them has to
    // stay still.
    for (const QRectF& still : {PanelLayout::header, PanelLayout::well.adjusted(0, 0, 0, -20)})
        EXPECT_FALSE(moving.intersects(still.toAlignedRect())) << still.x() << "," << still.y();
    EXPECT_TRUE(test::waitFor(
        [&] {
            test::qtApp().processEvents();
            return paints.regions.size() >= 4;
        },
        20));
    // Stops the log here, because the refresh below may repaint parts outside the moving region.
    view->removeEventFilter(&paints);
    // Nothing may be left of a painted region once the moving region is taken away, which means
    // the paint stayed inside it. The loop's r hides the fixture's r.
    for (const QRegion& r : paints.regions) EXPECT_EQ(r.subtracted(moving), QRegion());

    // Without a phone the waves still move, the thread and the trace do not.
    r.talking.reset();
    r.micLive = false;
    model->refreshState(false);
    // The same rectangle was part of the moving region while the phone was connected, so the
    // region must be worked out from the current state.
    EXPECT_FALSE(view->movingRegion().intersects(QRectF(PanelLayout::threadOrigin, ThreadLine::size).toAlignedRect()));
    EXPECT_TRUE(view->animating());
}

TEST_F(PanelViews, ARepaintOfPartsDrawsThemAsAWholeRepaintDoes) {
    // Live picture, phone and mic: a frame repaints the band, the thread
    // and the trace, and a new picture the well; none may leave out or add
    // anything there.
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    // Neighbouring pixels differ, so a picture shifted or scaled differently in a partial repaint
    // shows up. The pixel at (10, 20), for instance, is (10, 20, 30).
    QImage picture(640, 360, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    auto keep = std::make_shared<QImage>(picture);
    model->picture().set(std::make_shared<const Image>(keep, keep->constBits(), 640, 360, size_t(keep->bytesPerLine()), true));
    // The reference that each partial repaint is held against; the clock is fixed, so both show
    // the same moment.
    const QImage whole = render();
    const QRegion moving = view->movingRegion();
    const QRegion well = PanelLayout::well.toAlignedRect();
    // Besides the regions of a frame and of a new picture, a plain band across the full width is
    // tried, which follows no element's outline.
    for (const QRegion& parts : {moving, moving + well, well, QRegion(QRect(0, 380, 380, 40))}) {
        QImage part(whole.size(), QImage::Format_RGB32);
        // Magenta marks what was not painted: a pixel the partial repaint leaves out keeps this
        // colour and is counted as different.
        part.fill(QColor(255, 0, 255));
        // (The region's top-left goes to the offset given.)
        view->render(&part, parts.boundingRect().topLeft(), parts, QWidget::DrawChildren);
        // Looks just inside the region's own rectangles, since the rest of the picture is still
        // magenta by design. A difference of 2 per channel is allowed for rounding.
        int differ = 0;
        for (const QRect& box : parts)
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x) differ += !near(part.pixelColor(x, y), whole.pixelColor(x, y), 2);
        EXPECT_EQ(differ, 0) << parts.boundingRect().x() << "," << parts.boundingRect().y() << " "
                             << parts.boundingRect().width() << "x" << parts.boundingRect().height();
    }
}

TEST_F(PanelViews, WhatIsNotAControlIsReadWithItsNameAndRole) {
    model->refreshState(false);
    // Brings the layout up to date before the elements are asked for.
    render();
    // The QR code: the well, and inside it the tile.
    const auto well = view->wellElements();
    ASSERT_EQ(well.size(), 2u);
    EXPECT_EQ(read(well[0]), std::make_pair(QAccessible::Grouping, QString::fromUtf8(InviteQRTile::wellAccessibilityLabel.data())));
    EXPECT_EQ(read(well[1]), std::make_pair(QAccessible::Graphic, QString("QR code to pair with Mirola")));
    // The tile must be a child of the well for assistive tools too, not merely lie on top of it.
    QAccessibleInterface* wellElement = QAccessible::queryAccessibleInterface(well[0]);
    ASSERT_EQ(wellElement->childCount(), 1);
    EXPECT_EQ(wellElement->child(0)->text(QAccessible::Name), "QR code to pair with Mirola");
    // These elements exist to be read, so the mouse has to pass through them to whatever is below.
    EXPECT_TRUE(well[0]->testAttribute(Qt::WA_TransparentForMouseEvents));

    // The settings page's title and each card's title are headings.
    control("Settings")->click();
    settle();
    std::vector<std::pair<QAccessible::Role, QString>> headings;
    for (QWidget* h : view->settings()->headings()) headings.push_back(read(h));
    // The page's title plus one heading for each of six sections makes seven. Checking this first
    // also keeps the index in the loop below within range.
    ASSERT_GE(headings.size(), 7u);
    EXPECT_EQ(headings[0], std::make_pair(QAccessible::Heading, QString("Settings")));
    const auto sections = PanelSettingsRows::sections(model->state(), model->details());
    // Heading 0 is the page's title, so section i is found at heading i + 1.
    for (size_t i = 0; i < sections.size(); ++i)
        EXPECT_EQ(headings[i + 1], std::make_pair(QAccessible::Heading, QString::fromStdString(sections[i].title)));
    control("Back")->click();

    // A live picture is the camera preview; before the first picture there is nothing to read.
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    // The camera counts as live already, but no picture has come, so an element here would
    // announce something that is not on screen.
    EXPECT_TRUE(view->wellElements().empty());
    QImage red(64, 36, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(200, 30, 30));
    auto keep = std::make_shared<QImage>(red);
    model->picture().set(std::make_shared<const Image>(keep, keep->constBits(), 64, 36, size_t(keep->bytesPerLine()), true));
    ASSERT_EQ(view->wellElements().size(), 1u);
    EXPECT_EQ(read(view->wellElements()[0]), std::make_pair(QAccessible::Graphic, QString("Camera preview")));
    model->picture().set(nullptr);
    EXPECT_TRUE(view->wellElements().empty()) << "no picture, nothing to read";
}

TEST_F(PanelViews, ControlsBrightenWhenHoveredAndPressedAndOnlyTheyShowTheHand) {
    r.micLive = true;
    r.talking = "Ann";
    model->refreshState(true);
    render();
    const QRectF pill = control("Camera, live. Open the camera window")->geometry();
    // Settings must stay last: touching it opens the settings page, and the other three controls
    // belong to the main page. It has no action to record, hence the null.
    struct Case {
        const char* name;
        QPointF at;  // a pixel of the control's own opaque ink
        const char* acts;
    } cases[] = {
        {"Add device", {PanelLayout::addButton.left() + 6, PanelLayout::addButton.center().y()}, "openVantry"},
        {"Mic, live. Open the level meter", {PanelLayout::micRow.left() + 8, PanelLayout::micRow.center().y()}, "openMeter"},
        {"Camera, live. Open the camera window", {pill.left() + 8, pill.center().y()}, "openPreview"},
        {"Settings", {PanelLayout::settingsButton.left() + 6, PanelLayout::settingsButton.center().y()}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HitArea* hit = control(c.name);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->cursor().shape(), Qt::PointingHandCursor);
        // Moves over the control and presses it, giving the looks at rest, hovered and pressed.
        // The touch also clicks, which is why an action is expected afterwards.
        const test::TouchLooks looks = test::touch(*view, *hit);
        // A lift of 0.04 of the full 255 is 10.2 and one of 0.08 is 20.4, so 10 and 20 are
        // expected, with 2 to spare for rounding.
        EXPECT_NEAR(looks.hoverLift(c.at.toPoint()), 10, 2);  // +0.04
        EXPECT_NEAR(looks.pressLift(c.at.toPoint()), 20, 2);  // +0.08
        if (c.acts) {
            EXPECT_EQ(calls.back(), c.acts);
        }
    }
    // The settings page: a switch row (its track) and Back.
    ASSERT_TRUE(model->showingSettings());
    settle();
    HitArea* autoConnect = control("Connect automatically");
    ASSERT_TRUE(autoConnect);
    // A point 20 pixels in from the row's right end, on the switch's track. The looks are pictures
    // of the whole view, so the point is turned from the row's coordinates into the view's.
    const QPoint track = autoConnect->mapTo(view.get(), QPoint(autoConnect->width() - 12 - 8, autoConnect->height() / 2));
    test::TouchLooks looks = test::touch(*view, *autoConnect);
    EXPECT_NEAR(looks.hoverLift(track), 10, 2);
    EXPECT_NEAR(looks.pressLift(track), 20, 2);
    // A disabled row and a row that only says something: no hand, no change.
    HitArea* usePhone = control("Use iPhone as mic and camera");
    ASSERT_TRUE(usePhone);
    ASSERT_FALSE(usePhone->isEnabled());
    EXPECT_EQ(usePhone->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(control("iPhone")->cursor().shape(), Qt::ArrowCursor);
    // Taken after the touches above have added their calls, so the check below shows that the two
    // quiet rows added none.
    const size_t before = calls.size();
    for (HitArea* quiet : {usePhone, control("iPhone")}) {
        looks = test::touch(*view, *quiet);
        // Whole pictures are compared, so a change anywhere in the panel would count, not just one
        // at the row.
        EXPECT_EQ(looks.hovered, looks.idle);
        EXPECT_EQ(looks.pressed, looks.idle);
    }
    EXPECT_EQ(calls.size(), before);
    // Touching Back clicks it as well, so this leaves the settings page, and the checks below are
    // about the main page again.
    looks = test::touch(*view, *control("Back"));
    EXPECT_NEAR(looks.hoverLift(QPoint(24, 34)), 10, 2);
    EXPECT_FALSE(model->showingSettings());

    // The code and the status line are read, not clicked.
    EXPECT_EQ(control("Ann")->cursor().shape(), Qt::ArrowCursor);
    // With neither sound nor a phone the QR code and its code row come back, which gives the
    // controls looked up next.
    r.micLive = false;
    r.talking.reset();
    model->refreshState(false);
    ASSERT_TRUE(control("Pair a phone"));
    EXPECT_EQ(control("Pair a phone")->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(control("iPhone or iPad")->cursor().shape(), Qt::ArrowCursor);
    looks = test::touch(*view, *control("Pair a phone"));
    EXPECT_EQ(looks.hovered, looks.idle);
}

TEST(PanelSettingsRows, WordsAndConditionalRows) {
    EXPECT_EQ(PanelSettingsRows::cameraWords(ActivationState::needsReboot), "Restart this computer to finish");
    EXPECT_EQ(PanelSettingsRows::cameraWords(ActivationState::deferred), "Waiting for a call to end");
    EXPECT_EQ(PanelSettingsRows::micDriverWords(MicDriverStatus::older), "Update ready");
    EXPECT_EQ(PanelSettingsRows::pairedWords(0), "None");
    EXPECT_EQ(PanelSettingsRows::pairedWords(1), "1 phone");
    EXPECT_EQ(PanelSettingsRows::pairedWords(3), "3 phones");
    EXPECT_EQ(PanelSettingsRows::codeAccessibilityLabel("123 456"), "Pairing code 1 2 3 4 5 6");
    // No digits leaves the opening words with their trailing space; an empty code is not an error.
    EXPECT_EQ(PanelSettingsRows::codeAccessibilityLabel(""), "Pairing code ");

    // Section 2 holds the camera's rows. The state is left at its defaults, so the titles depend
    // on the details alone.
    auto titles = [](const PanelDetails& d) {
        std::vector<std::string> out;
        const auto sections = PanelSettingsRows::sections(PanelState{}, d);
        for (const auto& row : sections[2].rows) out.push_back(row.title);
        return out;
    };
    PanelDetails d;
    // With no camera device listed there is no row about call apps and none about approval.
    EXPECT_EQ(titles(d), (std::vector<std::string>{"Mirola Camera", "Turn on or update", "Remove", "Full camera window"}));
    d.cameraDevice = "Listed";
    // Waiting for approval adds a row after the one for call apps, telling the user where to
    // approve.
    d.camera = ActivationState::needsApproval;
    EXPECT_EQ(titles(d)[1], "In call apps");
    EXPECT_EQ(titles(d)[2], "Approve in the desktop's settings");
    // Activation is done, so the approval row gives way to two rows about the refused access: what
    // is refused and where to allow it.
    d.camera = ActivationState::activated;
    d.cameraAccess = CameraAccess::refused;
    EXPECT_EQ(titles(d)[2], "Camera access");
    EXPECT_EQ(titles(d)[3], "Allow in the desktop's settings");
    auto sections = PanelSettingsRows::sections(PanelState{}, d);
    // Checked before the sections are used by number below, where a missing one would mean reading
    // past the end.
    ASSERT_EQ(sections.size(), 6u);
    EXPECT_EQ(sections[1].rows[1].title, "This computer\u2019s address");
    EXPECT_EQ(sections[1].rows[1].value, "No network");
    // A default PanelDetails has no address and no driver, and the rows still say so in words
    // instead of staying blank.
    EXPECT_EQ(sections[3].rows[1].value, "Not installed");  // micDriver missing until the first load
    EXPECT_EQ(sections[4].rows[1].title, "How to use Mirola");
}

TEST(DesignKit, SwatchesMarksAndWaves) {
    // The top byte plays no part in the colour: 0xFF000000 is plain black, the same as 0x000000
    // would be.
    EXPECT_EQ(Swatch{0xFF000000}.resolve(), QColor(0, 0, 0));
    // The bytes are read as red, green and blue: 0xC6 is 198, 0xF0 is 240 and 0x6A is 106.
    EXPECT_EQ(Swatch{0xC6F06A}.resolve(), QColor(198, 240, 106));

    // There is no bead at 0 nor at 9. Halfway, at 4.5, it has just appeared at position 0, and at
    // 9 x 0.999 = 8.991 its second value has reached 1.
    EXPECT_FALSE(ThreadLine::bead(0));
    auto half = ThreadLine::bead(4.5);
    ASSERT_TRUE(half);
    EXPECT_NEAR(half->first, 0, 1e-9);
    EXPECT_NEAR(half->second, 0.06, 1e-9);
    auto late = ThreadLine::bead(9 * 0.999);
    ASSERT_TRUE(late);
    EXPECT_NEAR(late->second, 1, 1e-9);
    EXPECT_FALSE(ThreadLine::bead(9));

    const auto& line = MicTrace::lines()[0];
    // Without sound the line is nearly flat, at 0.08. With sound it swings, 0.7 at time 0 and 1 at
    // time 8, unless the last argument is true, which holds it at 1.
    EXPECT_DOUBLE_EQ(MicTrace::amplitude(line, false, 3, false), 0.08);
    EXPECT_DOUBLE_EQ(MicTrace::amplitude(line, true, 3, true), 1);
    EXPECT_DOUBLE_EQ(MicTrace::amplitude(line, true, 0, false), 0.7);
    EXPECT_DOUBLE_EQ(MicTrace::amplitude(line, true, 8, false), 1);
    QPainterPath trace = MicTrace::path(line.points, 1);
    EXPECT_EQ(trace.elementAt(0).x, 2);
    EXPECT_EQ(trace.currentPosition(), QPointF(178, 16));

    const auto& layer = Waves::layers(WaveStyle::pool)[1];
    EXPECT_TRUE(layer.reversed);
    // The time of 1234 must not matter when the last argument is true: a reversed layer then rests
    // at phase 1 and a forward one at 0.
    EXPECT_EQ(Waves::phase(layer, 1234, true), 1);
    EXPECT_EQ(Waves::phase(Waves::layers(WaveStyle::pool)[0], 1234, true), 0);
    // The crest is asked for from -100 to 200. It has to start exactly at the left end and may run
    // past the right one, but must not stop short and leave a gap.
    QPainterPath crest = Waves::crest(layer.edge, -100, 200, 380);
    EXPECT_EQ(crest.elementAt(0).x, -100);
    EXPECT_GE(crest.currentPosition().x(), 200);
    EXPECT_EQ(Waves::layers(WaveStyle::strip).size(), 3u);

    // A glyph is drawn once per ink and size, then kept.
    test::qtApp();
    // Copies of a QImage share their cache key until one is changed, so an equal key proves that
    // the kept picture came back. Comparing pixels could not tell it from a fresh, equal drawing.
    const QImage kept = Glyph::image(GlyphKind::mic, false, Theme::paper, QSize(40, 40));
    EXPECT_EQ(Glyph::image(GlyphKind::mic, false, Theme::paper, QSize(40, 40)).cacheKey(), kept.cacheKey());
    // The slash and the ink are both part of what a kept picture is found by; otherwise a muted
    // glyph could come back without its slash, or in the wrong colour.
    EXPECT_NE(Glyph::image(GlyphKind::mic, true, Theme::paper, QSize(40, 40)).cacheKey(), kept.cacheKey());
    EXPECT_NE(Glyph::image(GlyphKind::mic, false, Theme::lime, QSize(40, 40)).cacheKey(), kept.cacheKey());

    // The slash cuts the glyph, not what lies behind it.
    QImage img(48, 48, QImage::Format_ARGB32_Premultiplied);
    // An opaque ground, so that a cut made straight into the image would show as a change to it.
    img.fill(Theme::lime.resolve());
    QPainter p(&img);
    Glyph::draw(p, QRectF(0, 0, 48, 48), GlyphKind::video, true, Theme::onLime);
    p.end();
    EXPECT_EQ(img.pixelColor(0, 0), Theme::lime.resolve());
}

// The backdrop's lilac glow reaches 0.72 of the full width from the bottom
// centre (and 0.72 of its height up), and nothing beyond.
TEST(DesignKit, BackdropGlowSpansTheWidth) {
    test::qtApp();
    QImage img(380, 560, QImage::Format_RGB32);
    QPainter p(&img);
    Waves::backdrop(p, QRectF(0, 0, 380, 560), WaveStyle::strip, 380, 400, 0, 0, true);
    p.end();
    const QColor ground = Theme::ground.resolve();
    // The radii are 0.72 x 380 = 273.6 across and 0.72 x 400 = 288 up. For the point 170 to the
    // side and 80 up that gives 0.62 and 0.28, together 0.68, which is inside. The point 310 up is
    // beyond 288.
    struct Case {
        QPoint at;
        bool glows;
    } cases[] = {
        {{190, 500}, true},   // near the centre
        {{20, 480}, true},    // 170 to the side, 80 up: 0.68 of the radii
        {{190, 250}, false},  // 310 up: past 0.72 x 400
        {{2, 200}, false},    // above the glow's frame
    };
    for (const Case& c : cases) {
        const QColor px = img.pixelColor(c.at);
        // The glow counts as present where blue is more than 4 above the plain ground, a margin
        // that ignores rounding but still catches the glow's faint outer part.
        EXPECT_EQ(px.blue() > ground.blue() + 4, c.glows) << c.at.x() << "," << c.at.y() << " " << px.name().toStdString();
    }
}

// The glyph discs and the connection thread are drawn once and blended
// whole where they sit on whole pixels: the pixels are those of drawing them
// in place (a hair off a whole pixel draws in place), under a clip of many
// rects too, and the same from the kept copy.
TEST(DesignKit, KeptMarksDrawTheSamePixelsAsDrawingInPlace) {
    test::qtApp();
    // The offset picks the way of drawing: 0 puts both marks on whole pixels, where the kept copy
    // is used, while 1e-4 is too small to see but enough to have them drawn in place.
    auto render = [](double offset, bool clipped) {
        QImage img(120, 80, QImage::Format_RGB32);
        img.fill(QColor(40, 70, 90));
        QPainter p(&img);
        // Cutting two narrow columns out leaves a clip of three rectangles. The first cut runs
        // through the disc and the second through the start of the thread.
        if (clipped) p.setClipRegion(QRegion(0, 0, 120, 80) - QRegion(20, 0, 3, 80) - QRegion(70, 0, 2, 80));
        Glyph::disc(p, QPointF(30 + offset, 40), GlyphKind::mic, Swatch{0xBBA8F7}, Swatch{0x14180F}, false, 36, 20);
        ThreadLine::draw(p, QPointF(70 + offset, 20), true, 4.5 + 9 * 0.6, false);  // the bead on its way
        p.end();
        return img;
    };
    using paneltest::apart;
    for (bool clipped : {false, true}) {
        // Both are drawn under the same clip, so the way of drawing is the one thing that differs
        // between them.
        const QImage inPlace = render(1e-4, clipped), kept = render(0, clipped);
        // Blending a finished picture rounds differently from blending each part in turn, so 2 per
        // channel is allowed.
        EXPECT_LE(apart(inPlace, kept), 2) << "clipped " << clipped;
        // By now the copy exists, so this render takes the marks from it, and it must match the
        // earlier one exactly.
        EXPECT_EQ(apart(kept, render(0, clipped)), 0) << "clipped " << clipped;
    }
}

TEST(DesignKit, FeedbackBrightensOnlyTheControlsInk) {
    // Pressing outranks hovering and the two do not add up: both together give 0.08, not 0.12. A
    // disabled control gets no lift whatever the pointer does.
    struct Case {
        bool enabled, hovered, pressed;
        double lift;
    } cases[] = {{true, false, false, 0},   {true, true, false, 0.04}, {true, true, true, 0.08},
                 {true, false, true, 0.08}, {false, true, false, 0},   {false, true, true, 0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Kit::lift(c.enabled, c.hovered, c.pressed), c.lift);

    test::qtApp();
    QImage img(60, 20, QImage::Format_ARGB32_Premultiplied);
    // Starts clear, so the last third, which the control does not paint, can show whether the lift
    // spills over.
    img.fill(Qt::transparent);
    QPainter p(&img);
    // The drawing function gets its own painter, whose name hides the outer one. It paints one
    // third opaque and one third at half strength, and leaves the last third empty.
    Kit::pressable(p, QRectF(0, 0, 60, 20), 0.08, [](QPainter& p) {
        p.fillRect(QRectF(0, 0, 20, 20), Theme::raised.resolve());
        p.fillRect(QRectF(20, 0, 20, 20), Theme::raised.resolve(0.5));
    });
    p.end();
    // 0.08 of 255 is 20.4, so each channel rises by 20: 0x2F, 0x32 and 0x3D, which are 47, 50 and
    // 61, become 67, 70 and 81.
    EXPECT_EQ(img.pixelColor(10, 10), QColor(0x2F + 20, 0x32 + 20, 0x3D + 20));
    const QColor half = img.pixelColor(30, 10);  // its own colour lifted, its alpha kept
    EXPECT_NEAR(half.alphaF(), 0.5, 0.01);
    // The image stores colours multiplied by their alpha, so reading a half-clear pixel back loses
    // some precision; hence the 2 to spare.
    EXPECT_NEAR(half.red(), 0x2F + 20, 2);
    EXPECT_EQ(qAlpha(img.pixel(50, 10)), 0) << "what the control leaves clear stays clear";
}

TEST(DesignKit, PairingDigitsSitAtAFixedAdvance) {
    test::qtApp();
    const QFont font = Kit::font(22, QFont::DemiBold);
    const Kit::FixedRun ones = Kit::fixedDigits(font, "1111"), eights = Kit::fixedDigits(font, "8888");
    // Where a digit stands must not depend on which digit it is, or the code would shift sideways
    // whenever it changed.
    EXPECT_EQ(ones.x, eights.x);
    EXPECT_EQ(ones.width, eights.width);
    // Character 3 comes after two digits and a space, so it starts two digit steps in plus the
    // space's natural width. Spaces do not take the digits' fixed step.
    EXPECT_EQ(Kit::fixedDigits(font, "12 34").x[3], ones.x[2] + QFontMetricsF(font).horizontalAdvance(' '));
    // As drawn: the centre of each digit's ink, column by column.
    auto centres = [&](const QString& code) {
        // White on black, so one channel is enough to tell how much ink a pixel has.
        QImage img(220, 40, QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        p.setFont(font);
        p.setPen(Qt::white);
        Kit::drawFixedDigits(p, QRectF(10, 0, 200, 40), Qt::AlignLeft, code);
        p.end();
        std::vector<double> out;
        int start = -1;
        // Runs one column past the image. No pixel is read there, so the column counts as empty
        // and ends a digit that touches the right edge.
        for (int x = 0; x <= img.width(); ++x) {
            bool ink = false;
            // A column has ink if any of its pixels is brighter than 96, which leaves out the
            // faint blended edges.
            for (int y = 0; x < img.width() && y < img.height(); ++y) ink = ink || qRed(img.pixel(x, y)) > 96;
            if (ink && start < 0) start = x;
            if (!ink && start >= 0) {
                // The run covers the columns from start to x - 1. Ink in columns 10 to 13 ends at
                // x = 14 and has its centre at 11.5.
                out.push_back((start + x - 1) / 2.0);
                start = -1;
            }
        }
        return out;
    };
    const auto a = centres("1111"), b = centres("8888");
    // Four runs are needed before the centres are indexed below; digits that touched would have
    // merged into fewer.
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        // Centres come from whole columns and so move in half pixels, which is why one pixel of
        // difference is accepted.
        EXPECT_NEAR(a[i] - a[i - 1], b[i] - b[i - 1], 1.0) << i;
        // Character 1 starts one step after character 0, so its x is the fixed step itself, and
        // the drawn digits must follow it.
        EXPECT_NEAR(a[i] - a[i - 1], ones.x[1], 1.0) << i;
    }
}

TEST(MenuPanelController, OpensClosesAndReturnsToTheMainPage) {
    test::qtApp();
    auto main = ManualQueue::create(0, "main");
    StreamServer server(noPictures(), main);
    // The sources are fixed here, since this test is about the window and its page rather than the
    // rows.
    PanelSources s;
    s.micLive = [] { return false; };
    s.cable = [] { return PanelCable{}; };
    s.talkingPhoneName = [] { return std::nullopt; };
    s.talkingPhoneIDs = [] { return std::vector<std::string>{}; };
    s.seatedDevices = [] { return std::vector<std::string>{}; };
    s.pairedCount = [] { return int64_t(0); };
    s.showCode = [] { return std::string("111222"); };
    s.invite = [](const std::string&) { return std::string(); };
    s.micDriver = [] { return MicDriverStatus::current; };
    s.activation = [] { return ActivationSnapshot{}; };
    s.cameraAccess = [] { return CameraAccess::granted; };
    s.recording = [] { return false; };
    s.loginEnabled = [] { return true; };
    s.devices = [] { return MenuInputs{}; };
    s.address = [] { return std::string(); };
    auto model = MenuPanelModel::create(std::move(s), server, main);
    MenuPanelController controller({}, model, "1.0");
    EXPECT_EQ(controller.window()->size(), QSize(380, 560));
    // The rectangle is the icon the panel belongs to; the panel is closed at this point, so the
    // toggle opens it.
    controller.toggle(QRect(1000, 0, 24, 24));
    EXPECT_TRUE(controller.isShown());
    // Opening starts the updates and also refreshes at once: the login setting and the code are in
    // the state although the test neither refreshed the model nor ran the queue. The six digits
    // are split into two groups of three.
    EXPECT_TRUE(model->updating());
    EXPECT_TRUE(model->state().launchAtLogin);
    EXPECT_EQ(model->state().pairingCode, "111 222");
    // Leaves the settings page open on purpose, to show that closing the panel puts the main page
    // back for the next time.
    model->setShowingSettings(true);
    controller.toggle(std::nullopt);
    EXPECT_FALSE(controller.isShown());
    EXPECT_FALSE(model->updating());
    EXPECT_FALSE(model->showingSettings());

    // The open panel holds the pointer: a press outside asks the handler
    // first, and one it takes closes the panel and goes no further.
    std::vector<std::pair<Qt::MouseButton, QPoint>> asked;
    // The handler holds this by reference, so changing it further down changes the answer without
    // setting a new handler.
    bool take = true;
    controller.setOutsidePress([&](Qt::MouseButton button, Qt::KeyboardModifiers, QPoint at) {
        asked.emplace_back(button, at);
        return take;
    });
    // Sends the press straight to the window, with a position that may lie outside it. That is
    // what a window holding the pointer receives for a press elsewhere on the screen.
    auto press = [&](Qt::MouseButton button, QPoint local) {
        QMouseEvent e(QEvent::MouseButtonPress, local, controller.window()->mapToGlobal(local), button, button,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(controller.window(), &e);
    };
    controller.show(QRect(1000, 0, 24, 24));
    press(Qt::LeftButton, QPoint(20, 20));  // inside: the panel's own
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(controller.isShown());
    // Negative coordinates lie to the left of and above the panel, so the handler is asked, and it
    // takes the press.
    press(Qt::RightButton, QPoint(-30, -10));
    ASSERT_EQ(asked.size(), 1u);
    // The handler gets the position on the screen, not the one inside the panel.
    EXPECT_EQ(asked[0], std::make_pair(Qt::RightButton, controller.window()->mapToGlobal(QPoint(-30, -10))));
    EXPECT_FALSE(controller.isShown());
    take = false;  // not taken: the press closes the panel as any outside press does
    controller.show(QRect(1000, 0, 24, 24));
    press(Qt::LeftButton, QPoint(-30, -10));
    // The handler was asked this time too, and the panel closes although the answer was no.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_FALSE(controller.isShown());

    const QRect screen(0, 0, 1280, 800);
    // The icon's centre is 1000 + 12 = 1012 and half the panel's width is 190, so the panel hangs
    // centred below the icon, starting at its lower edge, 24.
    EXPECT_EQ(MenuPanelController::placement(QRect(1000, 0, 24, 24), {}, screen), QPoint(1012 - 190, 24));
    // Centred on 1275 the panel would start at 1085 and run off the screen, so it moves left to
    // 1280 - 380 = 900. There is no room below the icon either, so it goes above, at 776 - 560 =
    // 216.
    EXPECT_EQ(MenuPanelController::placement(QRect(1270, 776, 10, 24), {}, screen), QPoint(900, 216));
    // With no icon and a point off the screen, the panel goes to the top right corner. Merely
    // pulling the point back onto the screen would have put it at the left.
    EXPECT_EQ(MenuPanelController::placement(std::nullopt, QPoint(-5, -5), screen), QPoint(900, 0));
}
