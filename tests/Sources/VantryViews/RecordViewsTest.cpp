// The record sheet, the bar button's clock and the file manager button, under the
// offscreen platform; the file manager button against a file manager on a private
// session bus.
#include "Sources/VantryViews/RecordViews.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QKeyEvent>
#include <QLabel>
#include <atomic>
#include <mutex>

#include "Sources/VantryViews/VantryParts.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/QtApp.h"

namespace mirola {
namespace {

using namespace std::chrono_literals;

// Hands a key press straight to the widget and returns once it is handled, so the checks after it
// see the result. Neither focus nor an active window is needed, and no release follows.
void press(QWidget* w, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
}

TEST(RecordSheet, RoomWarningFollowsTheChoiceAndKeysRecordOrCancel) {
    test::qtApp();
    // Room for each choice: the cameras cost more than the program alone.
    std::map<RecordChoice, int64_t> room{
        {RecordChoice::programAndCameras, 9}, {RecordChoice::programOnly, 10}, {RecordChoice::camerasOnly, 30}};
    std::vector<RecordChoice> recorded;
    int cancelled = 0;
    QWidget window;
    window.resize(880, 700);
    window.show();
    // The callbacks hold references to the locals above. Those are declared before the window, so
    // they outlive both it and the sheet. The room callback reads the map on each call, which is
    // what lets a later change to it show.
    auto* sheet = new RecordSheet([&](RecordChoice c) { return room.at(c); },
                                  [&](RecordChoice c) { recorded.push_back(c); }, [&] { ++cancelled; }, &window);
    sheet->open();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->size(), QSize(380, 320));
    EXPECT_EQ(sheet->choice(), RecordChoice::programAndCameras);
    ASSERT_TRUE(sheet->row(RecordChoice::programAndCameras)->isChecked());
    EXPECT_EQ(sheet->row(RecordChoice::camerasOnly)->accessibleName(), "Each camera only");
    // Asks whether the warning would show whenever the sheet does, so the check tests the
    // warning's own hidden flag and not the sheet's.
    EXPECT_TRUE(sheet->warning()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->warning()->text(), "Room for about 9 minutes. Record anyway?");

    // Ten minutes is room enough; going back to both brings the warning back.
    sheet->row(RecordChoice::programOnly)->click();
    EXPECT_EQ(sheet->choice(), RecordChoice::programOnly);
    EXPECT_FALSE(sheet->row(RecordChoice::programAndCameras)->isChecked());
    // 9 minutes warned and 10 does not, so the two rows pin the limit from both sides.
    EXPECT_FALSE(sheet->warning()->isVisibleTo(sheet));
    sheet->row(RecordChoice::programAndCameras)->click();
    EXPECT_TRUE(sheet->warning()->isVisibleTo(sheet));
    // The room is asked again on each refresh, so a fuller disk shows at once.
    room[RecordChoice::camerasOnly] = 2;
    // This row had 30 minutes when the sheet opened, so a figure kept from then would bring no
    // warning here.
    sheet->row(RecordChoice::camerasOnly)->click();
    EXPECT_EQ(sheet->warning()->text(), "Room for about 2 minutes. Record anyway?");

    press(sheet, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(recorded.empty()) << "Escape starts nothing";
    EXPECT_FALSE(sheet->isVisible());

    // The same sheet is used again, so Escape must only have hidden it. The cancel count staying
    // at 1 below shows that closing with Return does not also cancel.
    sheet->open();
    sheet->row(RecordChoice::programOnly)->click();
    press(sheet, Qt::Key_Return);
    EXPECT_EQ(recorded, (std::vector<RecordChoice>{RecordChoice::programOnly}));
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(sheet->isVisible());
}

// The desktop shows the sheet as a dialog of its own: its title and its
// heading are its question, and assistive tools read the heading as one.
TEST(RecordSheet, IsTitledAndHeadedByItsQuestion) {
    test::qtApp();
    QWidget window;
    window.setWindowTitle("Vantry");
    window.show();
    // With no callbacks at all the sheet must still open. It is declared after its window so that
    // it is destroyed first; a parent must not be left to delete a child on the stack.
    RecordSheet sheet(nullptr, nullptr, nullptr, &window);
    sheet.open();
    EXPECT_EQ(sheet.windowTitle(), "What to record");
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(&sheet);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), "What to record");
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(sheet.heading());
    ASSERT_TRUE(heading);
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), "What to record");
    EXPECT_TRUE(heading->text(QAccessible::Description).isEmpty());
    EXPECT_EQ(dialog->indexOfChild(heading), 0) << "read first, before the choices";
    sheet.reject();
}

TEST(RecordBarButton, ClockStepsOnTheTakesWholeSecondsFromItsStart) {
    test::qtApp();
    int stops = 0;
    RecordBarButton button([] {}, [&] { ++stops; }, nullptr);
    const auto since = std::chrono::system_clock::now();
    auto wall = since + 59900ms;
    // The button reads this clock in place of the system's, and it must be set before the state,
    // because the text is checked right after. 59.9 seconds reads 0:59: the part second is
    // dropped, where rounding would give 1:00.
    button.setWall([&] { return wall; });
    button.set({RecorderState::recording(since), {}, false});
    EXPECT_EQ(button.shows(), RecordWords::Bar::stop);
    EXPECT_EQ(button.clockText(), "0:59");
    EXPECT_EQ(button.accessibleName(), "Stop recording");
    EXPECT_EQ(button.toolTip(), "Stop and save the take");
    button.click();
    EXPECT_EQ(stops, 1);

    // The next whole second is scheduled from the start, not from now.
    wall = since + 60000ms;
    // Only the clock moves and the state is not set again, so the button's own timer has to change
    // the text while events are pumped.
    ASSERT_TRUE(test::pumpUntil([&] { return button.clockText() == "1:00"; }, 3));
    wall = since + 3600s;
    // 3600 seconds read 60:00, as the minutes run on and do not turn into hours.
    ASSERT_TRUE(test::pumpUntil([&] { return button.clockText() == "60:00"; }, 3));

    // A system clock set back before the start shows 0:00.
    wall = since - 5s;
    // The elapsed time here is -5.001 seconds, which must be held at zero.
    button.set({RecorderState::recording(since + 1ms), {}, false});
    EXPECT_EQ(button.clockText(), "0:00");

    button.set({RecorderState::saving(), {}, true});
    EXPECT_EQ(button.accessibleName(), "Saving");
    EXPECT_FALSE(button.isEnabled()) << "saving is not a button";
    EXPECT_TRUE(button.clockText().isEmpty());
}

// org.freedesktop.FileManager1 as a file manager serves it.
class FileManager final : public QDBusVirtualObject {
public:
    // Returning false leaves any other call unhandled, so Qt answers it with an error. A ShowItems
    // with the wrong number of arguments still counts as a call but leaves the fields empty, so
    // the test fails on the URIs and does not wait in vain.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.FileManager1" || message.member() != "ShowItems") return false;
        {
            std::lock_guard g(lock);
            const auto args = message.arguments();
            if (args.size() == 2) {
                uris = args[0].toStringList();
                startup = args[1].toString();
            }
            ++calls;
        }
        // Sent once the lock is released; without a reply the caller would be left waiting for an
        // answer.
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    // Guards the three fields below; readers take it too, so the call may arrive on another thread
    // than the test's.
    std::mutex lock;
    QStringList uris;
    QString startup;
    int calls = 0;
};

// Each test gets a bus daemon of its own, so a name registered in one test, or on the desktop's
// session bus, is not found in another.
class RevealTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qtApp();
        // The daemon stays in the foreground, so the child process held here is the bus itself,
        // and it prints its address on standard output for the read below.
        daemon = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            test::ChildProcess::Talk{});
        address = QString::fromStdString(daemon->readLine());
        ASSERT_FALSE(address.isEmpty()) << "dbus-daemon did not start";
    }
    // The callback shares ownership of the record, so a late answer can still call it after the
    // fixture is gone. The URL is copied, since a view is only good during the call.
    std::function<bool(std::string_view)> opener() {
        return [opened = opened](std::string_view url) {
            std::lock_guard g(opened->lock);
            opened->urls.emplace_back(url);
            return true;
        };
    }
    // Takes the lock itself, so it must not be called with that lock held: the mutex is not
    // recursive.
    size_t openedCount() {
        std::lock_guard g(opened->lock);
        return opened->urls.size();
    }

    struct Opened {
        std::mutex lock;
        std::vector<std::string> urls;
    };
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    std::unique_ptr<test::ChildProcess> daemon;
    QString address;
};

TEST_F(RevealTest, TheFileManagerShowsTheTakeSelected) {
    QDBusConnection service = QDBusConnection::connectToBus(address, "file-manager");
    ASSERT_TRUE(service.isConnected());
    FileManager manager;
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
    // The name is claimed after the object is in place, so whoever finds the name also finds
    // something to answer.
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    revealInFileManager("/home/ana/Videos/Mirola/Take 15 Dec 00.40/", address, opener());
    ASSERT_TRUE(test::pumpUntil([&] {
        std::lock_guard g(manager.lock);
        return manager.calls == 1;
    }));
    {
        std::lock_guard g(manager.lock);
        // The trailing slash is gone, so the URI names the take folder itself, and each space is
        // written as %20.
        EXPECT_EQ(manager.uris, QStringList{"file:///home/ana/Videos/Mirola/Take%2015%20Dec%2000.40"});
        EXPECT_TRUE(manager.startup.isEmpty());
    }
    // A call after it on the same connection is answered after it: once that
    // is back, the answer to ShowItems has been handled, and nothing opened.
    QDBusConnection client = QDBusConnection::connectToBus(address, "mirola-reveal:" + address);
    // Asks the bus daemon itself, which is there whatever else is registered. Connecting under a
    // name already in use gives back that connection, so the name must match the one the reveal
    // uses for the order to hold.
    client.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId"));
    // Runs whatever the answer left queued for this thread, so a wrongful opening would be counted
    // by now.
    QApplication::processEvents();
    EXPECT_EQ(openedCount(), 0u);
    service.unregisterService("org.freedesktop.FileManager1");
    // Qt keeps named connections for the whole process, so this one is closed by name before the
    // next test.
    QDBusConnection::disconnectFromBus("file-manager");
}

TEST_F(RevealTest, WithoutAFileManagerTheFolderHoldingTheTakeOpens) {
    revealInFileManager("/home/ana/Videos/Mirola/Take 1", address, opener());
    // The folder opens only after the failed call has come back, so events are pumped until then.
    ASSERT_TRUE(test::pumpUntil([&] { return openedCount() == 1; }));
    // Taken after the wait, whose condition locks the same mutex.
    std::lock_guard g(opened->lock);
    EXPECT_EQ(opened->urls[0], "file:///home/ana/Videos/Mirola");
}

}  // namespace
}  // namespace mirola
