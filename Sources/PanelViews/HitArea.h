#pragma once
// A transparent child widget over a drawn control: it takes the clicks,
// carries the control's accessible name, value and help text, and is
// disabled with it. The parent draws everything.
#include <functional>

#include <QString>
#include <QWidget>

namespace mirola {

class HitArea final : public QWidget {
public:
    HitArea(QWidget* parent, std::function<void()> action);
    void set(const QRectF& rect, const QString& name, const QString& help = {}, bool enabled = true,
             const QString& value = {});
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // As a click would, when enabled.
    void click();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> action_;
};

}  // namespace mirola
