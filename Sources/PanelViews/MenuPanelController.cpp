#include "Sources/PanelViews/MenuPanelController.h"

#include <QCloseEvent>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "Sources/PanelViews/KeyboardHandover.h"
#include "Sources/PanelViews/MenuPanelView.h"
#include "Sources/PanelViews/ScreenFit.h"

namespace mirola {

namespace {
// The popover's window: tells the controller when it shows and hides.
class PanelWindow final : public QWidget {
public:
    PanelWindow(std::function<void()> shown, std::function<void()> hidden)
        : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), shown_(std::move(shown)), hidden_(std::move(hidden)) {
        setAttribute(Qt::WA_TranslucentBackground, false);
        setWindowTitle("Mirola");
    }

    MenuPanelController::OutsidePress outsidePress;

protected:
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        shown_();
    }
    void hideEvent(QHideEvent* e) override {
        QWidget::hideEvent(e);
        hidden_();
    }
    void closeEvent(QCloseEvent* e) override {
        // A window opened from the panel is coming up; the panel goes once
        // that window has the keyboard.
        if (KeyboardHandover::panelHeld()) return e->ignore();
        QWidget::closeEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (!rect().contains(e->position().toPoint()) && outsidePress &&
            outsidePress(e->button(), e->modifiers(), e->globalPosition().toPoint())) {
            e->accept();
            close();
            return;
        }
        QWidget::mousePressEvent(e);
    }

private:
    std::function<void()> shown_, hidden_;
};
}  // namespace

MenuPanelController::MenuPanelController(MenuPanelActions actions, std::shared_ptr<MenuPanelModel> model,
                                         std::string version)
    : actions_(std::move(actions)), model_(std::move(model)) {
    auto* window = new PanelWindow([this] { willShow(); }, [this] { didClose(); });
    window->setFixedSize(width, height);
    // The controls that open a window hand it the keyboard as the panel goes.
    MenuPanelActions acting = actions_;
    for (std::function<void()>* open :
         {&acting.openVantry, &acting.openPreview, &acting.openMeter, &acting.setUp, &acting.showTour})
        if (*open)
            *open = [inner = *open] {
                KeyboardHandover::PanelActing scope;
                inner();
            };
    view_ = new MenuPanelView(model_, acting, std::move(version), window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ScreenFit::scroller(view_, window));
    window_ = window;
}

MenuPanelController::~MenuPanelController() { delete window_; }

void MenuPanelController::setOutsidePress(OutsidePress handler) {
    static_cast<PanelWindow*>(window_)->outsidePress = std::move(handler);
}

QWidget* MenuPanelController::window() const { return window_; }

bool MenuPanelController::isShown() const { return window_->isVisible(); }

void MenuPanelController::toggle(std::optional<QRect> icon) {
    if (isShown()) {
        close();
        return;
    }
    show(icon);
}

QPoint MenuPanelController::placement(std::optional<QRect> icon, QPoint pointer, QRect available) {
    QPoint at;
    if (icon && icon->isValid() && !icon->isEmpty()) {
        // Under the icon, centred on it; above it when the icon sits low.
        at = QPoint(icon->x() + icon->width() / 2 - width / 2, icon->y() + icon->height());
        if (at.y() + height > available.y() + available.height()) at.setY(icon->y() - height);
    } else if (available.contains(pointer)) {
        at = QPoint(pointer.x() - width / 2, pointer.y());
        if (at.y() + height > available.y() + available.height()) at.setY(pointer.y() - height);
    } else {
        at = QPoint(available.x() + available.width() - width, available.y());
    }
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() + 1 - width)));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() + 1 - height)));
    return at;
}

void MenuPanelController::show(std::optional<QRect> icon) {
    if (isShown()) return;
    QPoint pointer = QCursor::pos();
    QScreen* screen = icon ? QGuiApplication::screenAt(icon->center()) : QGuiApplication::screenAt(pointer);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect available = screen ? screen->availableGeometry() : QRect(0, 0, width, height);
    // On a screen shorter than the panel it scrolls, its bar beside it.
    window_->setFixedSize(ScreenFit::placeFixed({width, height}, {}, available).size());
    // Without an icon position the pointer is a guess only when it is on screen.
    window_->move(placement(icon, pointer, available));
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MenuPanelController::close() {
    if (!isShown()) return;
    // Closed by one of its own controls, which may be opening a window that
    // is to take the keyboard from it.
    KeyboardHandover::panelClosing([window = QPointer<QWidget>(window_)] {
        if (window && window->isVisible()) window->close();
    });
}

void MenuPanelController::willShow() { model_->startUpdating(); }

void MenuPanelController::didClose() {
    model_->stopUpdating();
    model_->setShowingSettings(false);
}

}  // namespace mirola
