#include "Sources/PanelViews/DrawnControl.h"

#include <algorithm>
#include <utility>

#include <QAccessibleWidget>
#include <QWidget>

#include "Sources/PanelViews/AppWindowsAccessible.h"
#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

namespace {

// The words of a text, lower case: runs of letters and digits.
QStringList wordsOf(const QString& text) {
    QStringList words;
    QString word;
    for (const QChar c : text) {
        if (c.isLetterOrNumber()) {
            word += c.toLower();
        } else if (!word.isEmpty()) {
            words << word;
            word.clear();
        }
    }
    if (!word.isEmpty()) words << word;
    return words;
}

// Whether `extra` says a word that `name` does not.
bool saysMore(const QString& name, const QString& extra) {
    const QStringList said = wordsOf(name);
    for (const QString& word : wordsOf(extra))
        if (!said.contains(word)) return true;
    return false;
}

// A drawn control as assistive tools know it: what it is, its state and
// the one action a click does.
class DrawnControlAccessible final : public QAccessibleWidget {
public:
    DrawnControlAccessible(QWidget* widget, DrawnControl* control) : QAccessibleWidget(widget), control_(control) {}

    QAccessible::Role role() const override {
        if (!control_->isControl()) return QAccessible::StaticText;
        switch (control_->kind()) {
            case DrawnControl::Kind::toggle: return QAccessible::CheckBox;
            case DrawnControl::Kind::choice: return QAccessible::RadioButton;
            case DrawnControl::Kind::button: break;
        }
        return QAccessible::Button;
    }
    // Without a description of its own, a control is described by its tool
    // tip, only where that says more than its name: a tip that repeats the
    // name ("Settings", or "Open the camera window" of "Camera, live. Open
    // the camera window") would be heard twice.
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Description || !widget()->accessibleDescription().isEmpty())
            return QAccessibleWidget::text(t);
        const QString tip = widget()->toolTip();
        return saysMore(text(QAccessible::Name), tip) ? tip : QString();
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (control_->isControl() && control_->kind() != DrawnControl::Kind::button) {
            s.checkable = true;
            s.checked = control_->checked();
        }
        return s;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (control_->clickable()) names << ownAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == ownAction()) {
            control_->press();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    QString ownAction() const { return control_->kind() == DrawnControl::Kind::toggle ? toggleAction() : pressAction(); }
    DrawnControl* control_;
};

QAccessibleInterface* drawnControlAccessible(const QString&, QObject* object) {
    auto* control = dynamic_cast<DrawnControl*>(object);
    auto* widget = qobject_cast<QWidget*>(object);
    return control && widget ? new DrawnControlAccessible(widget, control) : nullptr;
}

bool keyboardReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}
bool passingReason(Qt::FocusReason reason) {
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

}  // namespace

void DrawnControl::makeReadable() {
    static const bool installed = (QAccessible::installFactory(drawnControlAccessible), true);
    (void)installed;
    // The windows that hold drawn controls, as they are read.
    AppWindowsAccessible::install();
}

void FocusRing::focusIn(Qt::FocusReason reason) {
    if (!passingReason(reason)) keyboard_ = keyboardReason(reason);
}

void FocusRing::focusOut(Qt::FocusReason reason) {
    if (!passingReason(reason)) keyboard_ = false;
}

bool FocusRing::keyed() { return !std::exchange(keyboard_, true); }

bool FocusRing::clicked() { return std::exchange(keyboard_, false); }

void FocusRing::draw(QPainter& p, const QRectF& edge, double radius) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Theme::paper.resolve(), 2));
    p.drawPath(Kit::roundedRect(edge.adjusted(1, 1, -1, -1), std::max(0.0, radius - 1)));
    p.setPen(QPen(Theme::ground.resolve(0.9), 1.5));
    p.drawPath(Kit::roundedRect(edge.adjusted(2.75, 2.75, -2.75, -2.75), std::max(0.0, radius - 2.75)));
    p.restore();
}

}  // namespace mirola
