#include "Sources/VantryViews/KeyButton.h"

#include <algorithm>

#include <QKeyEvent>
#include <QPainter>

#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

KeyButton::KeyButton(QWidget* parent, Kind kind) : QAbstractButton(parent) {
    makeReadable();
    // Tab reaches it; a click acts without taking the keyboard from where it is.
    setFocusPolicy(Qt::TabFocus);
    setKind(kind);
}

void KeyButton::setKind(Kind kind) {
    kind_ = kind;
    setCheckable(kind != Kind::button);
}

void KeyButton::press() {
    if (isEnabled() && isVisible()) click();
}

void KeyButton::setRing(double radius, QMarginsF inset) {
    ringRadius_ = radius;
    ringInset_ = inset;
    if (ringShown()) update();
}

void KeyButton::takeKeyboard() {
    // A window that is not active yet gives its focus back with a passing
    // reason when it becomes active, which keeps the ring as it is set here.
    ring_.keyed();
    setFocus(Qt::TabFocusReason);
    update();
}

bool KeyButton::event(QEvent* event) {
    const bool done = QAbstractButton::event(event);
    // Over whatever the button drew of itself.
    if (event->type() == QEvent::Paint && ringShown()) {
        QPainter p(this);
        const QRectF edge = QRectF(rect()).marginsRemoved(ringInset_);
        FocusRing::draw(p, edge, ringRadius_ >= 0 ? ringRadius_ : std::min(edge.width(), edge.height()) / 2);
    }
    return done;
}

void KeyButton::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool pressKey = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
                          (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space);
    // Other keys (arrows among them) go to the window, not to the button's own moves.
    if (!pressKey || !isEnabled()) return event->ignore();
    event->accept();
    if (event->isAutoRepeat()) return;
    if (ring_.keyed()) update();
    click();  // last: the action may close the window or take the button away
}

void KeyButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && ring_.clicked()) update();
    QAbstractButton::mousePressEvent(event);
}

void KeyButton::focusInEvent(QFocusEvent* event) {
    ring_.focusIn(event->reason());
    QAbstractButton::focusInEvent(event);
    update();
}

void KeyButton::focusOutEvent(QFocusEvent* event) {
    ring_.focusOut(event->reason());
    QAbstractButton::focusOutEvent(event);
    update();
}

PaintButton::PaintButton(QSize size, Painter painter, QWidget* parent)
    : KeyButton(parent), painter_(std::move(painter)) {
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void PaintButton::changeEvent(QEvent* event) {
    KeyButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void PaintButton::setPainter(Painter painter) {
    painter_ = std::move(painter);
    update();
}

void PaintButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled with a whole row, the row dims them all at once.
    if (!isEnabled() && testAttribute(Qt::WA_ForceDisabled)) p.setOpacity(0.5);
    if (painter_)
        Kit::pressable(p, QRectF(rect()), Kit::lift(isEnabled(), underMouse(), isDown()),
                       [&](QPainter& p) { painter_(p, QRectF(rect())); });
}

}  // namespace mirola
