// A window opened from the panel while another window of the app is open
// (the setup, or the camera window under the setup): a screen reader is told
// of the window asked for, at a named control of it, and of nothing else, not
// of the window under the panel getting the keyboard back on the way. Qt
// tells assistive tools of each widget that gets the keyboard in an active
// window, so each focus change is one announcement.
#include "tests/Sources/WindowFit/AllWindows.h"

using namespace mirola;
using namespace mirola::fittest;

TEST_F(AllWindows, AWindowOpenedFromThePanelIsTheOneAnnounced) {
    for (const FromPanel& c : fromPanel()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> heard = announcedOpening(c);
        ASSERT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard);
        EXPECT_FALSE(heard.front().empty()) << "a control the keyboard is on has a name";
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(heard.front(), nameOf(QApplication::focusWidget()));
        EXPECT_TRUE(c.window()->isAncestorOf(QApplication::focusWidget()));
        closeAll();
    }
}
