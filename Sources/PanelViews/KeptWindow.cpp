#include "Sources/PanelViews/KeptWindow.h"

#include <cstdlib>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Sources/PanelViews/DesignKit.h"

namespace mirola {

bool reduceMotionWanted() {
    if (const char* v = std::getenv("MIROLA_REDUCE_MOTION"); v && v[0] == '1') return true;
    return Defaults::standard().boolean("reduceMotion").value_or(false);
}

KeptWindow::KeptWindow(const QString& title, std::function<void()> willClose, Frame frame)
    : QWidget(nullptr, frame == Frame::full ? Qt::WindowFlags(Qt::Window)
                                            : Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                  Qt::WindowCloseButtonHint),
      willClose_(std::move(willClose)) {
    setWindowTitle(title);
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::ground.resolve());
    palette.setColor(QPalette::WindowText, Theme::paper.resolve());
    setPalette(palette);
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void KeptWindow::setContent(QWidget* content) {
    dropContent();
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void KeptWindow::dropContent() {
    delete content_;
    content_ = nullptr;
}

void KeptWindow::centre() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void KeptWindow::bringForward() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void KeptWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && willClose_) willClose_();
}

}  // namespace mirola
