// Every window of the app on a small screen (800 x 480, under the offscreen
// platform): it opens within the screen, and each control the keyboard
// reaches is in sight while the keyboard is on it, its window scrolling
// where it cannot be as small as the screen; the Vantry's tips card with the
// region it points at, and its record sheet, too.
#include <QScrollBar>

#include "tests/Sources/WindowFit/AllWindows.h"

using namespace mirola;
using namespace mirola::fittest;

namespace {

// The window, or the open panel, has the keyboard.
bool holdsKeyboard(QWidget* window) {
    return test::waitFor([&] {
        QApplication::processEvents();
        return QApplication::activeWindow() == window || QApplication::activePopupWidget() == window;
    });
}

}  // namespace

TEST_F(AllWindows, OnASmallScreenEveryWindowOpensOnItAndEveryControlComesIntoSight) {
    for (const Opened& w : windows()) {
        SCOPED_TRACE(w.name);
        w.open();
        QWidget* window = w.window();
        ASSERT_TRUE(window);
        if (window->windowType() != Qt::Popup) window->activateWindow();
        ASSERT_TRUE(holdsKeyboard(window));
        const QRect screen = area(window);
        EXPECT_TRUE(screen.contains(window->frameGeometry()))
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height();
        // As large as the screen lets it be, never larger than it wants.
        const QMargins frame = ScreenFit::frameOf(window);
        const QSize room = screen.size().shrunkBy(frame);
        EXPECT_EQ(window->size(), w.within(room));
        EXPECT_EQ(stopsOutOfSight(), std::vector<std::string>{});
        window->close();
        QApplication::processEvents();
    }
}

TEST_F(AllWindows, OnASmallScreenTheTipsCardPointsAtWhatIsInSight) {
    Defaults::standard().remove(VantryLook::tipsSeenKey);
    showVantry();
    VantryView& view = *vantry->view();
    ASSERT_TRUE(holdsKeyboard(&view));
    // Two cameras live and the window in front: the tips open by themselves.
    ASSERT_TRUE(test::waitFor([&] {
        QApplication::processEvents();
        return view.tip() == 0;
    }));
    for (int step = 0; view.tip(); ++step) {
        SCOPED_TRACE(step);
        QWidget* card = view.tipCard();
        const QRect target = view.tipTarget(view.steps()[size_t(*view.tip())].id);
        if (target.isValid()) {
            // The ring around the target is drawn in sight: the page scrolled to it.
            const QRect ring(view.mapToGlobal(target.topLeft()), target.size());
            EXPECT_TRUE(shownPart(view.page()->viewport()).intersects(ring));
        }
        EXPECT_EQ(shownPart(card), QRect(card->mapToGlobal(QPoint()), card->size()));
        EXPECT_TRUE(area(&view).contains(shownPart(card)));
        // The user scrolls the page to its other end while the step shows:
        // it stays where it was put, not pulled back to the step's target,
        // and the card stays on the screen.
        QScrollBar* bar = view.page()->verticalScrollBar();
        const int away = bar->value() == 0 ? bar->maximum() : 0;
        bar->setValue(away);
        QApplication::processEvents();
        EXPECT_EQ(bar->value(), away) << "the page was pulled back to the step's target";
        EXPECT_TRUE(area(&view).contains(shownPart(card)));
        view.setTip(*view.tip() + 1 < int(view.steps().size()) ? std::optional<int>(*view.tip() + 1) : std::nullopt);
    }

    // The record sheet opens over the window, on the screen.
    view.recordButton()->setFocus(Qt::TabFocusReason);
    test::key(Qt::Key_Return);
    ASSERT_TRUE(test::waitFor([&] {
        QApplication::processEvents();
        return view.sheet() && QApplication::activeWindow() == view.sheet();
    }));
    EXPECT_TRUE(area(view.sheet()).contains(view.sheet()->frameGeometry()));
    EXPECT_EQ(stopsOutOfSight(), std::vector<std::string>{});
    test::key(Qt::Key_Escape);
    EXPECT_EQ(view.sheet(), nullptr);
}
