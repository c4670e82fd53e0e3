// The Vantry window under the offscreen platform, on the real model, camera
// pipeline and microphone hub, with two paired phones posting pictures,
// driven by real key events, clicks and keyboard focus.
#include "Sources/VantryViews/VantryWindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include "Sources/PanelViews/AppPresence.h"
#include "Sources/VantryViews/VantryParts.h"
#include "tests/Sources/VantryViews/VantryWindowRig.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

using VantryWindowTest = test::VantryWindowRig;

// The rig pairs both phones but posts no picture, so the row starts with the add tile alone.
// postBoth() sends one picture from each phone and advances the main queue by one poll interval,
// after which the tiles are there to read.
TEST_F(VantryWindowTest, TilesFollowThePhonesAndKeysCut) {
    EXPECT_TRUE(view->tileRow()->tiles().empty());
    EXPECT_TRUE(view->tileRow()->addTile()->isVisibleTo(view.get()));
    postBoth();
    auto tiles = view->tileRow()->tiles();
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0]->device().name, "Ana");
    EXPECT_EQ(tiles[1]->picture()->accessibleName(), "Ben, camera 2");
    EXPECT_TRUE(view->tileRow()->addTile()->isVisibleTo(view.get()));

    // Keys cut while the window is the key window, and only then.
    QWidget other;
    // A second window has to hold activation for the first key press to prove anything. activate()
    // waits until the window system reports the change, and ASSERT stops the test if it never
    // does, since the key checks mean nothing without it.
    other.show();
    ASSERT_TRUE(activate(other));
    QTest::keyClick(view.get(), Qt::Key_2);
    EXPECT_FALSE(pipe->pipeline->scene().cut) << "another window is in front";
    ASSERT_TRUE(activate(*view));
    EXPECT_TRUE(model->windowKey());
    QTest::keyClick(view.get(), Qt::Key_2);
    EXPECT_EQ(pipe->pipeline->scene().cut, "phone-b");
    EXPECT_TRUE(view->programView()->spots().empty()) << "a cut removes the spots";
    EXPECT_EQ(view->hintLabel()->text(), "Press 0 to go back to the layout.");
    // With two devices, 3 names no tile. The key must leave the cut on phone-b as it was, neither
    // clearing it nor moving it.
    QTest::keyClick(view.get(), Qt::Key_3);
    EXPECT_EQ(pipe->pipeline->scene().cut, "phone-b") << "no third device";
    QTest::keyClick(view.get(), Qt::Key_0);
    EXPECT_FALSE(pipe->pipeline->scene().cut);
    EXPECT_EQ(view->programView()->spots().size(), 2u);
    ASSERT_TRUE(activate(other));
    EXPECT_FALSE(model->windowKey());

    // Switching a camera off from its tile takes it off the program.
    tiles[1]->cameraSwitch()->click();
    EXPECT_EQ(pipe->pipeline->scene().cameras, (std::vector<std::string>{"phone-a"}));
    // The row is asked for its tiles again, so these checks read what it shows after the click and
    // not the list taken before it.
    EXPECT_FALSE(view->tileRow()->tiles()[1]->picture()->isEnabled());
    EXPECT_EQ(view->tileRow()->tiles()[1]->picture()->toolTip(), "Camera is off");
}

// The presence is one object shared by the whole process, so the test first puts it into regular
// instead of relying on the state it finds. The same view is then closed twice, with and without
// another window up.
TEST_F(VantryWindowTest, ClosingFollowsTheAppsPresenceRule) {
    AppPresence& presence = AppPresence::shared();
    presence.becomeRegular();
    QWidget other;
    other.show();
    // Closing settles the presence later, through a queue. This lambda queues its own callback
    // behind the window's and pumps events until it has run, so by then the window's turn is over
    // and current() can be read.
    auto closedOnce = [&] {
        bool ran = false;
        view->close();
        presence.windowClosed([&] { ran = true; });  // queued after the window's own
        return test::pumpUntil([&] { return ran; });
    };
    ASSERT_TRUE(closedOnce());
    EXPECT_EQ(presence.current(), Presence::regular) << "another titled window is up";
    // With the other window gone, the view is the last titled one, so its second close must turn
    // the app into an accessory. A closed view is only hidden, as the rig still owns it, and can
    // be shown again.
    other.close();
    view->show();
    ASSERT_TRUE(closedOnce());
    EXPECT_EQ(presence.current(), Presence::accessory);
}

TEST_F(VantryWindowTest, DropsMoveCamerasBetweenSpots) {
    postBoth();
    auto spots = view->programView()->spots();
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_EQ(spots[0]->accessibleName(), "Ana, spot 1 of 2");
    // A refused drop returns false and must leave the order untouched, which is checked after both
    // refusals.
    EXPECT_FALSE(spots[0]->drop("phone-a")) << "its own camera";
    EXPECT_FALSE(spots[0]->drop("phone-z")) << "not on the scene";
    EXPECT_EQ(order(), (std::vector<std::string>{"phone-a", "phone-b"}));
    // The dropped text holds one id per line. The unknown second id does not spoil the drop:
    // phone-b lands on the first spot and phone-a takes the place it left, so a, b becomes b, a.
    EXPECT_TRUE(spots[0]->drop("phone-b\nphone-z"));
    EXPECT_EQ(order(), (std::vector<std::string>{"phone-b", "phone-a"}));
    EXPECT_EQ(pipe->pipeline->scene().cameras, order());

    // Tab reaches a spot; its menu key offers the moves a right click does.
    ASSERT_TRUE(activate(*view));
    PreviewSpotView* focused = nullptr;
    // Each Tab goes to whichever widget has the focus now, or to the view when none has. The limit
    // of 40 ends the loop if no spot ever takes the focus, and the assertion after it then reports
    // that.
    for (int i = 0; i < 40 && !focused; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : view.get(), Qt::Key_Tab);
        focused = dynamic_cast<PreviewSpotView*>(QApplication::focusWidget());
    }
    ASSERT_NE(focused, nullptr) << "no spot takes the keyboard";
    QTest::keyClick(focused, Qt::Key_Menu);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    // Spots count from 0 in code and from 1 in the text. With two spots, the one at index 0 offers
    // "Move to spot 2" (2 - 0) and the one at index 1 offers "Move to spot 1" (2 - 1).
    EXPECT_EQ(menu->actions()[0]->text(), "Move to spot " + QString::number(2 - focused->spot().spot));
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    // With two cameras, a move from either spot is the same swap, so the result does not depend on
    // which spot Tab reached first.
    EXPECT_EQ(order(), (std::vector<std::string>{"phone-a", "phone-b"}));

    // Assistive tools see the same moves as the spot's own actions, and
    // "Make big" where the layout has a big spot.
    view->layoutRow()->layoutButton(LayoutKind::mainStrip)->click();
    // The layout has changed, so the spots are fetched anew. This layout has four places, but only
    // the two that hold a camera have a view.
    spots = view->programView()->spots();
    ASSERT_EQ(spots.size(), 2u);
    QAccessibleInterface* second = QAccessible::queryAccessibleInterface(spots[1]);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->text(QAccessible::Name), "Ben, spot 2 of 4");
    ASSERT_NE(second->actionInterface(), nullptr);
    const QStringList names = second->actionInterface()->actionNames();
    // The spot's own place, 2, is left out, while the empty places 3 and 4 are offered. Only the
    // first four names are compared, so further actions may follow them.
    EXPECT_EQ(names.mid(0, 4), (QStringList{"Make big", "Move to spot 1", "Move to spot 3", "Move to spot 4"}));
    second->actionInterface()->doAction("Make big");
    EXPECT_EQ(order(), (std::vector<std::string>{"phone-b", "phone-a"}));
    EXPECT_EQ(pipe->pipeline->scene().cameras, order());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(view->programView()->spots()[0])
                     ->actionInterface()
                     ->actionNames()
                     .contains("Make big"))
        << "the big spot's camera is big already";
}

TEST_F(VantryWindowTest, LayoutsCornerAutoAndDelay) {
    postBoth();
    auto* row = view->layoutRow();
    ASSERT_NE(row, nullptr);
    // The corner buttons belong to picture in picture and stay hidden until that layout is chosen.
    EXPECT_FALSE(row->cornerButton(Corner::topLeft)->isVisibleTo(view.get()));
    row->layoutButton(LayoutKind::pictureInPicture)->click();
    EXPECT_EQ(pipe->pipeline->scene().layout, LayoutKind::pictureInPicture);
    EXPECT_TRUE(row->layoutButton(LayoutKind::pictureInPicture)->isChecked());
    ASSERT_TRUE(row->cornerButton(Corner::topLeft)->isVisibleTo(view.get()));
    row->cornerButton(Corner::topLeft)->click();
    EXPECT_EQ(pipe->pipeline->scene().corner, Corner::topLeft);
    auto spots = view->programView()->spots();
    ASSERT_EQ(spots.size(), 2u);
    ASSERT_FALSE(spots[1]->actions().isEmpty());
    EXPECT_EQ(spots[1]->actions()[0]->text(), "Make big");
    auto* hint = view->hintLabel();
    EXPECT_EQ(hint->text().toStdString(),
              "Click a camera to make it the big one. Press 1 or 2 to show one alone, and 0 to go back.");

    row->autoButton()->click();
    EXPECT_TRUE(model->autoOn());
    EXPECT_EQ(row->autoButton()->accessibleDescription(), "Auto switching, on");
    EXPECT_EQ(hint->text().toStdString(), VantryWords::autoTip);
    row->autoButton()->click();
    EXPECT_FALSE(model->autoOn());

    // The delay slider sets a delay by hand, and the hub plays the phone with it.
    ASSERT_EQ(view->tileRow()->tiles().size(), 2u);
    auto* slider = view->tileRow()->tiles()[0]->delaySlider();
    // Setting the value stands in for dragging the slider. It must both store 120 ms for the phone
    // and take that phone off automatic delay.
    slider->setValue(120);
    EXPECT_EQ(model->manualDelays().at("phone-a"), 120);
    EXPECT_FALSE(model->devices()[0].autoDelay);
    uint32_t seq = 0;
    // Thirty blocks of 480 samples, 10 ms apart, make 0.3 s of sound, well past the 120 ms delay.
    // The sequence number rises by one with each block.
    for (int i = 0; i < 30; ++i) {
        hub->fromPhone(test::filledToken(0xAA), seq++, std::vector<int16_t>(480, 8000));
        hub->advance(0.010);
    }
    auto shown = hub->hub->micsShown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].delayMs, 120);
}

TEST_F(VantryWindowTest, RecordControlsFollowTheLook) {
    postBoth();
    std::vector<fs::path> revealed;
    VantryRecordSide side;
    side.shownRoot = "Videos \u203A Mirola";
    side.reveal = [&](const fs::path& folder) { revealed.push_back(folder); };
    side.room = [](RecordChoice c) { return c == RecordChoice::programOnly ? 48 : 7; };
    // This second view shares the rig's model but has its own record side, whose callbacks let the
    // test see which folder is revealed and fix the room given for each choice.
    VantryView v(model, side, defaults.get());
    v.resize(880, 840);
    v.show();
    // A hidden mark counts as none, whatever mark its view still holds, so the lists compare what
    // a user would see.
    auto marks = [&] {
        std::vector<TileMark> out;
        for (auto* tile : v.tileRow()->tiles())
            out.push_back(tile->markView()->isVisibleTo(&v) ? tile->markView()->mark() : TileMark::none);
        return out;
    };
    using Bar = RecordWords::Bar;
    const std::map<std::string, TileMark> published{{"phone-a", TileMark::rec}, {"phone-b", TileMark::noPhoneCopy}};
    const fs::path take = home / "Take 1";

    // No recorder yet: nothing to press.
    EXPECT_FALSE(v.recordButton()->isVisibleTo(&v));
    EXPECT_FALSE(v.recordLine()->isVisibleTo(&v));

    // One view goes through the rows in order, so each row also checks that the one before leaves
    // nothing behind: saved must hide the marks that saving showed, and failed must drop the
    // finder button. The published marks are the same in most rows, which shows that the
    // recorder's state decides whether they appear.
    const struct {
        RecordLook look;
        Bar bar;
        std::vector<TileMark> tiles;
        QString line;
        bool finder;
    } cases[] = {
        {{RecorderState::idle(), published, false}, Bar::nothing, {TileMark::none, TileMark::none}, {}, false},
        {{RecorderState::idle(), {}, true}, Bar::record, {TileMark::none, TileMark::none}, {}, false},
        {{RecorderState::recording(std::chrono::system_clock::now()), published, true}, Bar::stop,
         {TileMark::rec, TileMark::noPhoneCopy}, {}, false},
        {{RecorderState::saving(), published, true}, Bar::saving, {TileMark::rec, TileMark::noPhoneCopy}, {}, false},
        {{RecorderState::saved(take), published, true}, Bar::record, {TileMark::none, TileMark::none},
         "Saved to Videos \u203A Mirola", true},
        {{RecorderState::failed(RecordFailure::diskFull(std::nullopt)), published, false}, Bar::nothing,
         {TileMark::none, TileMark::none}, "Recording stopped: this computer's disk is full. Nothing was recorded.", false},
    };
    for (const auto& c : cases) {
        v.setPreview(c.look);
        SCOPED_TRACE(int(c.look.state.kind));
        EXPECT_EQ(v.recordButton()->shows(), c.bar);
        EXPECT_EQ(v.recordButton()->isVisibleTo(&v), c.bar != Bar::nothing);
        EXPECT_EQ(marks(), c.tiles);
        EXPECT_EQ(v.recordLine()->isVisibleTo(&v), !c.line.isEmpty());
        EXPECT_EQ(v.recordLine()->text(), c.line);
        EXPECT_EQ(v.recordLine()->finderButton()->isVisibleTo(&v), c.finder);
    }
    // A mark is one element named by its text, over the picture it lets clicks through to.
    v.setPreview(RecordLook{RecorderState::saving(), published, true});
    auto* mark = v.tileRow()->tiles()[1]->markView();
    EXPECT_EQ(mark->accessibleName(), "No phone copy");
    EXPECT_TRUE(mark->testAttribute(Qt::WA_TransparentForMouseEvents));

    v.setPreview(RecordLook{RecorderState::saved(take), {}, true});
    v.recordLine()->finderButton()->click();
    EXPECT_EQ(revealed, std::vector<fs::path>{take});

    // Record opens the sheet over the window; Escape closes it.
    v.recordButton()->click();
    ASSERT_NE(v.sheet(), nullptr);
    EXPECT_TRUE(v.sheet()->isVisible());
    EXPECT_EQ(v.sheet()->parentWidget(), &v);
    // The key is sent straight to the sheet and handled before sendEvent returns, so the window
    // need not be active and sheet() can be checked at once.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(v.sheet(), &escape);
    EXPECT_EQ(v.sheet(), nullptr);

    // The pictures are saved only when the variable names a folder; an ordinary run skips this
    // block.
    if (const char* dir = getenv("MIROLA_VANTRY_RECORD_SHOTS")) {
        pictures();
        // The start lies 83 seconds back, so the shot shows a recording already 1 minute 23
        // seconds old.
        const auto since = std::chrono::system_clock::now() - std::chrono::seconds(83);
        v.setPreview(RecordLook{RecorderState::recording(since), published, true});
        QApplication::processEvents();
        v.grab().save(QString(dir) + "/vantry-recording.png");
        v.setPreview(RecordLook{RecorderState::saved(take), {}, true});
        QApplication::processEvents();
        v.grab().save(QString(dir) + "/vantry-saved.png");
        // The sheet drawn where it hangs, from the top of the window.
        v.recordButton()->click();
        ASSERT_NE(v.sheet(), nullptr);
        QApplication::processEvents();
        // The sheet is a window of its own, so grabbing the view leaves it out. The shot is dimmed
        // and the sheet's own grab painted on top, centred: a 400 wide sheet in an 880 wide shot
        // would start at 240.
        QPixmap shot = v.grab();
        QPainter p(&shot);
        p.fillRect(shot.rect(), QColor(0, 0, 0, 90));
        p.drawPixmap((shot.width() - v.sheet()->width()) / 2, 0, v.sheet()->grab());
        // Painting must end before the pixmap is saved.
        p.end();
        shot.save(QString(dir) + "/vantry-record-sheet.png");
        v.sheet()->reject();
    }

    // Closing the window closes an open sheet without recording.
    v.recordButton()->click();
    ASSERT_NE(v.sheet(), nullptr);
    v.close();
    EXPECT_EQ(v.sheet(), nullptr);
}

TEST_F(VantryWindowTest, TileRowScrollsWhenItDoesNotFit) {
    postBoth();
    pictures();
    // An explicit minimum size would stop the later resize to 520 from taking full effect.
    view->setMinimumSize(0, 0);
    view->resize(880, 840);
    // Layout and scroll bar ranges are brought up to date by events, so these run before a maximum
    // is read. A maximum of 0 means there is nothing to scroll.
    QApplication::processEvents();
    EXPECT_EQ(view->tileScroller()->horizontalScrollBar()->maximum(), 0) << "three tiles fit";
    view->resize(520, 840);
    QApplication::processEvents();
    EXPECT_GT(view->tileScroller()->horizontalScrollBar()->maximum(), 0) << "a narrow window scrolls the row";
    view->resize(880, 840);
    QApplication::processEvents();
    // Unlike the record shots, this variable names the image file itself, not a folder. The window
    // is back at full width by now.
    if (const char* out = getenv("MIROLA_VANTRY_SHOT")) {
        view->setTip(1);
        view->grab().save(out);
    }
}

}  // namespace
}  // namespace mirola
