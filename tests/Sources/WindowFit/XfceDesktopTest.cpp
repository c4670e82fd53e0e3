// The app's windows on Debian's Xfce desktop as it ships (xfwm4 and
// xfce4-panel at their default settings, the panel along the top) under
// Xvfb, at 1280 x 800 and 1366 x 768: each opens within what the panel leaves
// of the screen, frame and all, at its own size where that fits; every
// control the keyboard reaches is in sight; and a window opened from the
// panel while another is open is the one a screen reader is told of. The
// windows run in a child of this test on the virtual display (the child tests
// below skip unless started so). MIROLA_WINDOW_SHOTS=DIR keeps screenshots.
#include <filesystem>

#include <QImage>
#include <QPixmap>

#include "tests/Sources/WindowFit/AllWindows.h"
#include "tests/Support/XfceDesktop.h"

using namespace mirola;
using namespace mirola::fittest;

namespace fs = std::filesystem;

namespace {

constexpr const char* desktopVariable = "MIROLA_FIT_DESKTOP";
constexpr const char* workAreaVariable = "MIROLA_FIT_WORK_AREA";

// Runs the child test `name` of this binary on Xfce's desktop at each size.
void onXfce(const std::string& name) {
    if (auto why = test::XfceDesktop::missing()) GTEST_SKIP() << *why;
    for (const QSize size : {QSize(1280, 800), QSize(1366, 768)}) {
        const std::string label = std::to_string(size.width()) + "x" + std::to_string(size.height());
        SCOPED_TRACE(label);
        test::XfceDesktop desktop(size.width(), size.height());
        ASSERT_TRUE(desktop.ready()) << "the desktop did not come up: " << desktop.stuck();
        const QRect work = desktop.workArea();
        // The panel along the top takes its strip; windows go below it.
        EXPECT_GT(work.top(), 0);
        std::vector<std::string> env = desktop.environment();
        env.push_back(std::string(desktopVariable) + "=" + label);
        env.push_back(std::string(workAreaVariable) + "=" + std::to_string(work.x()) + "," + std::to_string(work.y()) +
                      "," + std::to_string(work.width()) + "," + std::to_string(work.height()));
        test::ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=OnXfce." + name}, env);
        const std::optional<int> code = child.waitFor(240);
        EXPECT_EQ(code, 0) << "the windows' test on the desktop failed (its output is above)";
    }
}

// In the child: the application on the desktop's display.
class OnXfce : public AllWindows {
protected:
    void SetUp() override {
        label_ = std::getenv(desktopVariable) ? std::getenv(desktopVariable) : "";
        if (label_.empty()) GTEST_SKIP() << "runs on the desktop the parent test starts";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        AllWindows::SetUp();
    }
    // What the screen shows, kept when MIROLA_WINDOW_SHOTS names a folder
    // (once the desktop's panel has drawn itself).
    void shoot(const std::string& name) {
#if defined(MIROLA_IMPORT)
        const char* dir = std::getenv("MIROLA_WINDOW_SHOTS");
        if (!dir || !*dir) return;
        test::waitFor([] {
            QApplication::processEvents();
            const QImage strip = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 200, 20).toImage();
            for (int x = 0; x < strip.width(); ++x)
                if (qGray(strip.pixel(x, 10)) > 100) return true;  // the panel's words, light on dark
            return false;
        });
        fs::create_directories(dir);
        QApplication::processEvents();
        const std::string display = std::getenv("DISPLAY");
        test::ChildProcess grab({MIROLA_IMPORT, "-display", display, "-window", "root",
                                 (fs::path(dir) / ("xfce-" + label_ + "-" + name + ".png")).string()});
        grab.wait();
#else
        (void)name;
#endif
    }
    // The window framed by the window manager, in front with the keyboard.
    static bool framedAndActive(QWidget* window) {
        return test::waitFor(
            [&] {
                QApplication::processEvents();
                return window->frameGeometry() != window->geometry() && QApplication::activeWindow() == window;
            },
            20);
    }

    std::string label_;
};

}  // namespace

TEST(WindowsOnXfce, EachWindowOpensBesideThePanelWithEveryControlInSight) { onXfce("EachWindow"); }

TEST(WindowsOnXfce, AWindowOpenedFromThePanelIsTheOneAnnounced) { onXfce("FromThePanel"); }

TEST_F(OnXfce, EachWindow) {
    // Qt's view of the screen is the window manager's work area.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string work = std::getenv(workAreaVariable);
    EXPECT_EQ(std::to_string(screen.x()) + "," + std::to_string(screen.y()) + "," + std::to_string(screen.width()) +
                  "," + std::to_string(screen.height()),
              work);
    for (const Opened& w : windows()) {
        if (w.name == "panel") continue;  // a popup, unframed; it has a test of its own placement
        SCOPED_TRACE(w.name);
        w.open();
        QWidget* window = w.window();
        ASSERT_TRUE(framedAndActive(window));
        // Placed again once framed: give the window manager its turn.
        test::waitFor([&] {
            QApplication::processEvents();
            return screen.contains(window->frameGeometry());
        }, 30);
        const QRect frame = window->frameGeometry();
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                            << frame.height();
        const QSize room = screen.size().shrunkBy(ScreenFit::frameOf(window));
        EXPECT_EQ(window->size(), w.within(room));
        if (w.name == "Vantry") {
            VantryView& view = *vantry->view();
            // The layout row, the hint under it and the tips card that points
            // at the row show without scrolling.
            EXPECT_FALSE(view.page()->verticalScrollBar()->isVisible());
            for (QWidget* part : {static_cast<QWidget*>(view.layoutRow()), static_cast<QWidget*>(view.hintLabel())})
                EXPECT_EQ(shownPart(part), QRect(part->mapToGlobal(QPoint()), part->size()));
            ASSERT_TRUE(test::waitFor([&] {
                QApplication::processEvents();
                return view.tip() == 0;
            }));
            QWidget* card = view.tipCard();
            EXPECT_TRUE(screen.contains(QRect(card->mapToGlobal(QPoint()), card->size())));
            shoot("vantry-tips");
            view.setTip(std::nullopt);
        }
        EXPECT_EQ(stopsOutOfSight(), std::vector<std::string>{});
        shoot(w.name);
        window->close();
        QApplication::processEvents();
    }
}

TEST_F(OnXfce, FromThePanel) {
    for (const FromPanel& c : fromPanel()) {
        SCOPED_TRACE(c.name);
        // The window manager may move the keyboard after the window opened:
        // a second for it to settle.
        const std::vector<std::string> heard = announcedOpening(c, 1);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_TRUE(c.window()->isAncestorOf(QApplication::focusWidget()));
        EXPECT_EQ(heard, std::vector<std::string>{nameOf(QApplication::focusWidget())});
        closeAll();
    }
}
