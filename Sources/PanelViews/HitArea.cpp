#include "Sources/PanelViews/HitArea.h"

#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

namespace {

class HeadingAccessible final : public QAccessibleWidget {
public:
    explicit HeadingAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Heading) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* ownAccessible(const QString&, QObject* object) {
    if (auto* area = dynamic_cast<ReadArea*>(object)) return new QAccessibleWidget(area, area->role());
    if (auto* heading = dynamic_cast<HeadingLabel*>(object)) return new HeadingAccessible(heading);
    return nullptr;
}

void installAccessibles() {
    static const bool installed = (QAccessible::installFactory(ownAccessible), true);
    (void)installed;
}

}  // namespace

HitArea::HitArea(QWidget* parent, std::function<void()> action, Kind kind)
    : QWidget(parent), action_(std::move(action)), kind_(kind) {
    makeReadable();
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setFocusPolicy(action_ ? Qt::TabFocus : Qt::NoFocus);
    updateCursor();
}

void HitArea::set(const QRectF& rect, const QString& name, const QString& help, bool enabled, const QString& value) {
    setGeometry(rect.toAlignedRect());
    setAccessibleName(name);
    setAccessibleDescription(value);
    setToolTip(help);
    setEnabled(enabled);
    updateCursor();
    show();
}

void HitArea::setAction(std::function<void()> action) {
    action_ = std::move(action);
    // Only a control is a stop of the Tab order.
    setFocusPolicy(action_ ? Qt::TabFocus : Qt::NoFocus);
    updateCursor();
}

void HitArea::setKind(Kind kind) { kind_ = kind; }

void HitArea::setChecked(bool on) {
    if (on == checked_) return;
    checked_ = on;
    if (kind_ == Kind::button || !QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void HitArea::setRingRadius(double radius) {
    ringRadius_ = radius;
    if (ringShown()) update();
}

void HitArea::click() {
    if (isEnabled() && isVisible() && action_) action_();
}

double HitArea::lift() const { return Kit::lift(clickable(), hovered_, pressed_); }

void HitArea::updateCursor() { setCursor(clickable() ? Qt::PointingHandCursor : Qt::ArrowCursor); }

void HitArea::setTouch(bool hovered, bool pressed) {
    if (hovered == hovered_ && pressed == pressed_) return;
    hovered_ = hovered;
    pressed_ = pressed;
    // The parent draws the control: only its place is drawn again.
    if (clickable() && parentWidget()) parentWidget()->update(geometry());
}

void HitArea::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setTouch(true, held_);
}

void HitArea::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setTouch(false, false);
}

void HitArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (ring_.clicked()) update();
    held_ = true;
    setTouch(true, true);
}

void HitArea::mouseMoveEvent(QMouseEvent* event) {
    // Held and dragged off, the control no longer shows pressed (and a release there does nothing).
    const bool inside = rect().contains(event->position().toPoint());
    setTouch(inside, held_ && inside);
}

void HitArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    held_ = false;
    const bool inside = rect().contains(event->position().toPoint());
    setTouch(inside, false);
    if (inside) click();
}

void HitArea::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool press = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
                       (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space);
    if (!press || !clickable()) return QWidget::keyPressEvent(event);
    event->accept();
    if (event->isAutoRepeat()) return;
    if (ring_.keyed()) update();
    click();  // last: the action may close the window or rebuild the view around the area
}

void HitArea::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    ring_.focusIn(event->reason());
    update();
}

void HitArea::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    ring_.focusOut(event->reason());
    update();
}

void HitArea::paintEvent(QPaintEvent*) {
    if (!ringShown()) return;
    QPainter p(this);
    FocusRing::draw(p, QRectF(rect()), ringRadius_ >= 0 ? ringRadius_ : std::min(width(), height()) / 2.0);
}

void HitArea::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled()) held_ = false;
        updateCursor();
        if (parentWidget()) parentWidget()->update(geometry());
    }
}

void HitArea::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (hasFocus()) handKeyboardOn();
    // A hidden control is no longer pressed; the hover stays until the
    // pointer leaves (it may come back at the same place).
    held_ = false;
    setTouch(hovered_, false);
}

void HitArea::handKeyboardOn() {
    // What is being hidden: the highest widget hidden itself, this area, a
    // page that holds it or the whole window. Its other controls are hidden
    // one by one after this one and still count as visible now: the keyboard
    // handed to them would be handed on again, each telling assistive tools
    // it had it.
    QWidget* going = this;
    for (QWidget* w = parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (w->isHidden()) going = w;
    // The window goes with its controls: its focus stays where it was for
    // when it comes back, and nothing is announced.
    if (going->isWindow()) return;
    // To the next control; back to the one before when this was the last
    // (Qt would go round to the window's first control).
    const auto takes = [going](QWidget* w) {
        return w != going && !going->isAncestorOf(w) && w->isVisible() && w->isEnabled() &&
               (w->focusPolicy() & Qt::TabFocus);
    };
    QWidget* to = nullptr;
    for (QWidget* w = nextInFocusChain(); !to && w != this && w != window(); w = w->nextInFocusChain())
        if (takes(w)) to = w;
    for (QWidget* w = previousInFocusChain(); !to && w != this && w != window(); w = w->previousInFocusChain())
        if (takes(w)) to = w;
    if (to) to->setFocus(ring_.keyboard() ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

ReadArea::ReadArea(QWidget* parent, QAccessible::Role role) : QWidget(parent), role_(role) {
    installAccessibles();
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void ReadArea::set(const QRectF& rect, const QString& name) {
    setGeometry(rect.toAlignedRect());
    setAccessibleName(name);
    show();
}

HeadingLabel::HeadingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    installAccessibles();
    // Only now: the text's change asks assistive tools about the label, whose
    // answer is kept, and before this it was no heading yet.
    setText(text);
}

}  // namespace mirola
