#include "Sources/PanelViews/ScreenFit.h"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace mirola::ScreenFit {

namespace {

QScreen* screenOf(const QWidget* window) {
    if (QScreen* screen = window->screen()) return screen;
    return QGuiApplication::primaryScreen();
}

QMargins framed(const QWidget* window) {
    const QRect outer = window->frameGeometry(), inner = window->geometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

void apply(QWidget* window, const Sizing& sizing, QMargins frame) {
    QScreen* screen = screenOf(window);
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect client = sizing.fixed ? placeFixed(sizing.wanted, frame, area) : place(sizing.wanted, frame, area);
    if (sizing.fixed) {
        window->setFixedSize(client.size());
    } else {
        window->setMinimumSize(sizing.least.boundedTo(client.size()));
        window->resize(client.size());
    }
    // A window's position is its frame's.
    window->move(client.topLeft() - QPoint(frame.left(), frame.top()));
}

// Waits on a window for the frame the window manager puts around it, then
// fits frame and window again if they stick out of the screen's area. Gone
// after that, or with the window: a busy desktop's window manager may frame
// it seconds after it shows, and a desktop that frames nothing costs only a
// look at each move.
class Refit final : public QObject {
public:
    Refit(QWidget* window, Sizing sizing) : QObject(window), window_(window), sizing_(sizing) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ || done_) return false;
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Move:
            case QEvent::Resize: {
                if (!window_->isVisible()) break;
                const QMargins frame = framed(window_);
                if (frame.isNull()) break;
                done_ = true;
                QScreen* screen = screenOf(window_);
                if (screen && !screen->availableGeometry().contains(window_->frameGeometry()))
                    apply(window_, sizing_, frame);
                finish();
                break;
            }
            default: break;
        }
        return false;
    }

private:
    void finish() {
        done_ = true;
        window_->removeEventFilter(this);
        deleteLater();
    }

    QWidget* window_;
    const Sizing sizing_;
    bool done_ = false;
};

}  // namespace

QRect place(QSize wanted, QMargins frame, QRect area) {
    const QSize room(std::max(1, area.width() - frame.left() - frame.right()),
                     std::max(1, area.height() - frame.top() - frame.bottom()));
    const QSize size = wanted.boundedTo(room);
    QRect outer(QPoint(), size.grownBy(frame));
    outer.moveCenter(area.center());
    outer.moveTopLeft(QPoint(std::max(outer.left(), area.left()), std::max(outer.top(), area.top())));
    return outer.marginsRemoved(frame);
}

QRect placeFixed(QSize wanted, QMargins frame, QRect area) {
    const QRect client = place(wanted, frame, area);
    return client.height() < wanted.height() ? place(wanted + QSize(scrollBar, 0), frame, area) : client;
}

QMargins frameOf(const QWidget* window) {
    if (window->isVisible()) {
        const QMargins own = framed(window);
        if (!own.isNull()) return own;
    }
    // The desktop frames the app's titled windows alike.
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isVisible() || other->windowType() == Qt::Popup ||
            (other->windowFlags() & Qt::FramelessWindowHint))
            continue;
        const QMargins theirs = framed(other);
        if (!theirs.isNull()) return theirs;
    }
    return {};
}

void open(QWidget* window, Sizing sizing) {
    if (sizing.fixed) sizing.least = sizing.wanted;
    apply(window, sizing, frameOf(window));
    new Refit(window, sizing);
}

void hold(QScrollArea* area, QWidget* content) {
    area->setWidget(content);
    // The scroll area fills what it holds with the window colour; the
    // content draws its own ground, or the window's shows through.
    content->setAutoFillBackground(false);
}

QScrollArea* scroller(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    // No stop of the Tab order: the keyboard goes to the controls it holds.
    area->setFocusPolicy(Qt::NoFocus);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->horizontalScrollBar()->setStyleSheet(
        QString("QScrollBar:horizontal{height:%1px;background:transparent;}").arg(scrollBar) +
        "QScrollBar::handle:horizontal{background:#4A4E5C;border-radius:4px;min-width:40px;}"
        "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}");
    area->verticalScrollBar()->setStyleSheet(
        QString("QScrollBar:vertical{width:%1px;background:transparent;}").arg(scrollBar) +
        "QScrollBar::handle:vertical{background:#4A4E5C;border-radius:4px;min-height:40px;}"
        "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;}");
    if (content) hold(area, content);
    // Tab brings a control into sight by itself; a control given the
    // keyboard otherwise (a window opening, a control going) is too.
    QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
        if (now && area->widget() && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now, 0, 0);
    });
    return area;
}

}  // namespace mirola::ScreenFit
