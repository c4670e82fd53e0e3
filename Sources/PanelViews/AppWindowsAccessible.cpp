#include "Sources/PanelViews/AppWindowsAccessible.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace mirola {

namespace {

// A popup that is a window of the app rather than a menu or a list: the
// panel, which has a title.
bool titledPopup(const QWindow& window) {
    if (window.type() != Qt::Popup || !window.isVisible()) return false;
    QAccessibleInterface* root = window.accessibleRoot();
    auto* widget = root ? qobject_cast<QWidget*>(root->object()) : nullptr;
    return widget && !widget->windowTitle().isEmpty() && !widget->inherits("QMenu");
}

// The application: its top-level windows as Qt lists them (not popups, not
// the desktop), and the open panel besides.
class ApplicationAccessible final : public QAccessibleApplication {
public:
    int childCount() const override { return int(windows().size()); }
    QAccessibleInterface* child(int index) const override {
        const QObjectList list = windows();
        return index >= 0 && index < list.size() ? QAccessible::queryAccessibleInterface(list.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(windows().indexOf(child->object())) : -1;
    }

private:
    static QObjectList windows() {
        QObjectList list;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Desktop || (window->type() == Qt::Popup && !titledPopup(*window))) continue;
            if (QAccessibleInterface* root = window->accessibleRoot())
                if (root->object()) list.append(root->object());
        }
        return list;
    }
};

QAccessibleInterface* appWindowsAccessible(const QString& className, QObject* object) {
    if (object == qApp) return new ApplicationAccessible;
    // Reached only by the app's own window classes: Qt's widgets (menus,
    // dialogs, main windows) are read by their own class first.
    auto* widget = qobject_cast<QWidget*>(object);
    if (className != QLatin1String("QWidget") || !widget || !widget->isWindow() || widget->windowTitle().isEmpty())
        return nullptr;
    switch (widget->windowType()) {
        case Qt::Dialog: return new QAccessibleWidget(widget, QAccessible::Dialog);
        case Qt::Window:
        case Qt::Tool:
        case Qt::Popup: return new QAccessibleWidget(widget, widget->isModal() ? QAccessible::Dialog : QAccessible::Window);
        default: return nullptr;
    }
}

}  // namespace

void AppWindowsAccessible::install() {
    static const bool installed = [] {
        QAccessible::installFactory(appWindowsAccessible);
        // The application may have been read already (an assistive tool
        // asks at start): read afresh, now as above.
        if (qApp)
            if (QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
                app && !dynamic_cast<ApplicationAccessible*>(app))
                QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(app));
        return true;
    }();
    (void)installed;
}

}  // namespace mirola
