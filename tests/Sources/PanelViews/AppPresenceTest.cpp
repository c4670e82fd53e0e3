// The one presence rule of every window: the app drops to the tray alone
// only when no titled window is visible; popups and tool windows never count.
#include "Sources/PanelViews/AppPresence.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "tests/Support/QtApp.h"

using namespace mirola;

namespace {

// Tests the rule first as a pure function over plain window facts, then how real widgets are
// classed by their Qt flags, then the shared object as windows close. The rule only ever lowers
// regular to accessory; going back up takes a call to becomeRegular, which is why a visible titled
// window leaves an accessory app as it is.
TEST(PresenceRule, AccessoryOnlyWithoutAVisibleTitledWindow) {
    struct Case {
        const char* name;
        Presence current;
        std::vector<WindowFacts> windows;
        Presence expected;
    };
    const std::vector<Case> cases = {
        {"no windows", Presence::regular, {}, Presence::accessory},
        {"only hidden titled windows", Presence::regular, {{false, true}, {false, true}}, Presence::accessory},
        {"a visible popup or tool window", Presence::regular, {{true, false}}, Presence::accessory},
        {"another titled window up", Presence::regular, {{false, true}, {true, true}}, Presence::regular},
        {"titled window up, already accessory", Presence::accessory, {{true, true}}, Presence::accessory},
        {"accessory stays accessory", Presence::accessory, {}, Presence::accessory},
    };
    for (const auto& c : cases) EXPECT_EQ(PresenceRule::settled(c.current, c.windows), c.expected) << c.name;
}

TEST(AppPresence, TitledMeansANormalDecoratedWindow) {
    // The application must exist before the first QWidget is constructed.
    test::qtApp();
    QWidget normal;
    QWidget dialog(nullptr, Qt::Dialog);
    QWidget popup(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    QWidget frameless(nullptr, Qt::Window | Qt::FramelessWindowHint);
    QWidget tool(nullptr, Qt::Tool);
    // Declared after its parent so that it is destroyed first; the other way round, the parent
    // would delete an object on the stack.
    QWidget child(&normal);
    EXPECT_TRUE(AppPresence::titled(normal));
    EXPECT_TRUE(AppPresence::titled(dialog));
    EXPECT_FALSE(AppPresence::titled(popup));
    EXPECT_FALSE(AppPresence::titled(frameless));
    EXPECT_FALSE(AppPresence::titled(tool));
    EXPECT_FALSE(AppPresence::titled(child));
}

TEST(AppPresence, ClosingOneWindowKeepsRegularWhileAnotherIsUp) {
    test::qtApp();
    // This object outlives the test, so becomeRegular below sets a known start, and the callback
    // is set after it so that only later changes are recorded.
    AppPresence& presence = AppPresence::shared();
    QWidget first, second;
    QWidget panel(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    first.show();
    second.show();
    panel.show();
    presence.becomeRegular();
    std::vector<Presence> changes;
    presence.setOnChange([&](Presence p) { changes.push_back(p); });
    ASSERT_TRUE(AppPresence::titledWindowVisible());

    int ran = 0;
    first.close();
    // The decision is queued, and the callback counts when it has been made; pumping events lets
    // it run. The second window is still up, so nothing changes.
    presence.windowClosed([&] { ++ran; });
    EXPECT_EQ(ran, 0) << "decided on a later turn";
    ASSERT_TRUE(test::pumpUntil([&] { return ran == 1; }));
    EXPECT_EQ(presence.current(), Presence::regular);

    // A window shown between the close and the later turn counts.
    second.close();
    presence.windowClosed([&] { ++ran; });
    // No titled window is visible at the moment of the call, so deciding there and then would have
    // given accessory.
    first.show();
    ASSERT_TRUE(test::pumpUntil([&] { return ran == 2; }));
    EXPECT_EQ(presence.current(), Presence::regular);

    // The last titled window goes; the popup panel does not hold the app.
    first.close();
    presence.windowClosed([&] { ++ran; });
    ASSERT_TRUE(test::pumpUntil([&] { return ran == 3; }));
    EXPECT_EQ(presence.current(), Presence::accessory);
    // Exactly one entry: the two earlier decisions kept the presence and reported nothing.
    EXPECT_EQ(changes, std::vector<Presence>{Presence::accessory});
    // The callback holds a reference to the local vector, so it must be removed before the vector
    // goes out of scope.
    presence.setOnChange({});
}

}  // namespace
