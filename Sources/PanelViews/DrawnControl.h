#pragma once
// What a drawn control is to the keyboard and to assistive tools, the same in
// every window of the app: the kind and state assistive tools read with the
// one action a click does, and the ring that shows where the keyboard is.
#include <QPainter>
#include <QRectF>

namespace mirola {

class DrawnControl {
public:
    // What the control is to assistive tools: a button; a toggle (a check
    // box, checked while on); or one choice of several (a radio button,
    // checked while chosen).
    enum class Kind { button, toggle, choice };

    virtual ~DrawnControl() = default;
    virtual Kind kind() const = 0;
    // Whether it is a control at all; one that is not is read as static text.
    virtual bool isControl() const = 0;
    // On (a toggle) or chosen (a choice).
    virtual bool checked() const = 0;
    // Whether a click does anything now.
    virtual bool clickable() const = 0;
    // As a click would, when clickable.
    virtual void press() = 0;

    // Makes every widget that is a DrawnControl read as one, and the windows
    // that hold them as titled windows of the app; each such widget calls it
    // before anything asks about it.
    static void makeReadable();
};

// Whether a control's focus ring shows: the keyboard put the focus there
// (Tab, Shift+Tab) or a key acted on it since; a mouse press puts it away.
// Focus that leaves for a while and comes back (another window or a popup
// menu in front) comes back as it was.
class FocusRing {
public:
    void focusIn(Qt::FocusReason reason);
    void focusOut(Qt::FocusReason reason);
    // A key acted on the control, or the mouse pressed it: true when the
    // ring's state changed.
    bool keyed();
    bool clicked();
    bool keyboard() const { return keyboard_; }

    // Inside the control's own edge: a paper line with a dark one within, so
    // that it shows on the lime of a primary pill as on the dark controls.
    static void draw(QPainter& p, const QRectF& edge, double radius);

private:
    bool keyboard_ = false;
};

}  // namespace mirola
