#pragma once
// The Vantry window's drawn buttons as the keyboard and assistive tools use
// them: a Tab stop that Return, Enter and Space press, with the app's focus
// ring while the keyboard is on it, read as a button, a toggle or one choice
// of several.
#include <functional>

#include <QAbstractButton>
#include <QMarginsF>

#include "Sources/PanelViews/DrawnControl.h"

namespace mirola {

class KeyButton : public QAbstractButton, public DrawnControl {
public:
    explicit KeyButton(QWidget* parent, Kind kind = Kind::button);

    // A toggle or a choice is checkable; its owner sets what it shows
    // (setChecked), a click only runs its action.
    void setKind(Kind kind);
    Kind kind() const override { return kind_; }
    bool isControl() const override { return true; }
    bool checked() const override { return isChecked(); }
    bool clickable() const override { return isEnabled(); }
    void press() override;

    // The ring follows `rect()` less `inset`, its corners `radius` round
    // (by default half the shorter side: a capsule or a circle).
    void setRing(double radius, QMarginsF inset = {});
    bool ringShown() const { return hasFocus() && ring_.keyboard(); }
    // Gives this button the keyboard as if Tab had brought it, ring and all,
    // once its window is active.
    void takeKeyboard();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void nextCheckState() override {}

private:
    Kind kind_;
    FocusRing ring_;
    double ringRadius_ = -1;
    QMarginsF ringInset_;
};

// A button drawn by a function, with the kit's hover and press feedback;
// the hand cursor only while it can be pressed.
class PaintButton final : public KeyButton {
public:
    using Painter = std::function<void(QPainter&, const QRectF&)>;
    PaintButton(QSize size, Painter painter, QWidget* parent);
    void setPainter(Painter painter);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    Painter painter_;
};

}  // namespace mirola
