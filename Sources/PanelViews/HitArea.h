#pragma once
// A transparent child widget over a drawn control: it takes the clicks and
// the keys, carries the control's accessible name, role, state, value and
// help text, and is disabled with it. The parent draws the control,
// brightened by lift() while the pointer hovers over it or presses it; the
// area draws only the focus ring, while the keyboard is on it.
#include <functional>

#include <QAccessible>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "Sources/PanelViews/DrawnControl.h"

namespace mirola {

// An area without an action is read, not used: static text, out of the Tab
// order.
class HitArea final : public QWidget, public DrawnControl {
public:

    HitArea(QWidget* parent, std::function<void()> action, Kind kind = Kind::button);
    void set(const QRectF& rect, const QString& name, const QString& help = {}, bool enabled = true,
             const QString& value = {});
    void setAction(std::function<void()> action);
    void setKind(Kind kind);
    Kind kind() const override { return kind_; }
    // On (a toggle) or chosen (a choice); assistive tools hear of a change.
    void setChecked(bool on);
    bool checked() const override { return checked_; }
    // The corner radius of the focus ring; by default half the shorter side
    // (a capsule or a circle).
    void setRingRadius(double radius);
    // As a click would, when enabled.
    void click();
    void press() override { click(); }
    // Whether it is a control at all (it has an action), enabled or not.
    bool isControl() const override { return bool(action_); }
    // Whether a click does anything: only then the hand cursor and the feedback.
    bool clickable() const override { return action_ && isEnabled(); }
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }
    // The keyboard is on it and the ring shows: it came by Tab, or a key
    // acted on it since; a mouse press on it puts the ring away.
    bool ringShown() const { return hasFocus() && ring_.keyboard(); }
    // The brightness boost the parent draws the control with.
    double lift() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setTouch(bool hovered, bool pressed);
    void updateCursor();
    // Hidden with the keyboard on it: the keyboard goes to a control nearby.
    void handKeyboardOn();

    std::function<void()> action_;
    Kind kind_;
    bool checked_ = false;
    double ringRadius_ = -1;
    bool hovered_ = false, pressed_ = false, held_ = false;
    FocusRing ring_;
};

// A transparent child widget over drawn content that is not a control (a
// heading, a picture): assistive tools read its name and role; it takes no
// clicks, and the keyboard only where a window has nothing else to give it
// to (its focus policy set).
class ReadArea final : public QWidget {
public:
    ReadArea(QWidget* parent, QAccessible::Role role);
    void set(const QRectF& rect, const QString& name);
    QAccessible::Role role() const { return role_; }

private:
    QAccessible::Role role_;
};

// A label that assistive tools read as a heading, named by its text.
class HeadingLabel final : public QLabel {
public:
    HeadingLabel(const QString& text, QWidget* parent);
};

}  // namespace mirola
