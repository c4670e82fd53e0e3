#include "Sources/PanelViews/HitArea.h"

#include <QAccessibleWidget>
#include <QMouseEvent>

#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

namespace {
QAccessibleInterface* readAreaAccessible(const QString&, QObject* object) {
    auto* area = dynamic_cast<ReadArea*>(object);
    return area ? new QAccessibleWidget(area, area->role()) : nullptr;
}
}  // namespace

HitArea::HitArea(QWidget* parent, std::function<void()> action) : QWidget(parent), action_(std::move(action)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setFocusPolicy(Qt::TabFocus);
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
    updateCursor();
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
    // Views hide and show their areas again on every change: the hover stays
    // (leaving clears it), a press does not.
    held_ = false;
    setTouch(hovered_, false);
}

ReadArea::ReadArea(QWidget* parent, QAccessible::Role role) : QWidget(parent), role_(role) {
    static const bool factory = (QAccessible::installFactory(readAreaAccessible), true);
    (void)factory;
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void ReadArea::set(const QRectF& rect, const QString& name) {
    setGeometry(rect.toAlignedRect());
    setAccessibleName(name);
    show();
}

}  // namespace mirola
