#include "Sources/PanelViews/HitArea.h"

#include <QMouseEvent>

namespace mirola {

HitArea::HitArea(QWidget* parent, std::function<void()> action) : QWidget(parent), action_(std::move(action)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void HitArea::set(const QRectF& rect, const QString& name, const QString& help, bool enabled, const QString& value) {
    setGeometry(rect.toAlignedRect());
    setAccessibleName(name);
    setAccessibleDescription(value);
    setToolTip(help);
    setEnabled(enabled);
    show();
}

void HitArea::click() {
    if (isEnabled() && isVisible() && action_) action_();
}

void HitArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
}

}  // namespace mirola
