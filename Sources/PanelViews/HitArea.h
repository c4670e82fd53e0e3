#pragma once
// A transparent child widget over a drawn control: it takes the clicks,
// carries the control's accessible name, value and help text, and is
// disabled with it. The parent draws everything, brightened by lift() while
// the pointer hovers over the control or presses it.
#include <functional>

#include <QAccessible>
#include <QString>
#include <QWidget>

namespace mirola {

class HitArea final : public QWidget {
public:
    HitArea(QWidget* parent, std::function<void()> action);
    void set(const QRectF& rect, const QString& name, const QString& help = {}, bool enabled = true,
             const QString& value = {});
    void setAction(std::function<void()> action);
    // As a click would, when enabled.
    void click();
    // Whether a click does anything: only then the hand cursor and the feedback.
    bool clickable() const { return action_ && isEnabled(); }
    bool hovered() const { return hovered_; }
    bool pressed() const { return pressed_; }
    // The brightness boost the parent draws the control with.
    double lift() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setTouch(bool hovered, bool pressed);
    void updateCursor();

    std::function<void()> action_;
    bool hovered_ = false, pressed_ = false, held_ = false;
};

// A transparent child widget over drawn content that is not a control (a
// heading, a picture): assistive tools read its name and role; it takes no
// clicks and no keyboard focus.
class ReadArea final : public QWidget {
public:
    ReadArea(QWidget* parent, QAccessible::Role role);
    void set(const QRectF& rect, const QString& name);
    QAccessible::Role role() const { return role_; }

private:
    QAccessible::Role role_;
};

}  // namespace mirola
