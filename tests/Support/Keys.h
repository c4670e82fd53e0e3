#pragma once
// A window used as a keyboard user uses it (Tab through it, keys to the
// widget the keyboard is on), and a widget as assistive tools read it.
#include <string>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QWidget>

namespace mirola::test {

// Brings `window` to the front and waits until it has the keyboard.
inline bool activate(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

// Sends a key to whatever has the keyboard, as the window system would.
inline void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), k, modifiers);
    QApplication::processEvents();
}

// The accessible names of the stops Tab (or Shift+Tab, `back`) reaches,
// from where the keyboard is, until it comes back to the first stop or
// `most` presses were made. A stop without a name shows as "".
inline std::vector<std::string> tabStops(int most = 40, bool back = false) {
    std::vector<std::string> names;
    QWidget* first = nullptr;
    for (int i = 0; i < most; ++i) {
        key(back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget* at = QApplication::focusWidget();
        if (!at || at == first) break;
        if (!first) first = at;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(at);
        names.push_back(a ? a->text(QAccessible::Name).toStdString() : std::string());
    }
    return names;
}

// What assistive tools read of a widget.
struct Reading {
    QAccessible::Role role = QAccessible::NoRole;
    bool focusable = false, disabled = false, checkable = false, checked = false;
    QStringList actions;
};

inline Reading read(QObject* widget) {
    Reading r;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    if (!a) return r;
    r.role = a->role();
    const QAccessible::State s = a->state();
    r.focusable = s.focusable;
    r.disabled = s.disabled;
    r.checkable = s.checkable;
    r.checked = s.checked;
    if (QAccessibleActionInterface* actions = a->actionInterface()) r.actions = actions->actionNames();
    return r;
}

// Runs the named action as an assistive tool would.
inline bool act(QObject* widget, const QString& action) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    if (!a || !a->actionInterface() || !a->actionInterface()->actionNames().contains(action)) return false;
    a->actionInterface()->doAction(action);
    QApplication::processEvents();
    return true;
}

}  // namespace mirola::test
