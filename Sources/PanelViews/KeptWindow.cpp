/*
 * Builds an app window around a single scroller that lives as long as the window, while the
 * content inside it is swapped or deleted on demand. Showing goes through bringWindowForward,
 * which also tells KeyboardHandover that the window is to have the keyboard. Closing runs the
 * owner's callback from closeEvent, while the window is still on screen, and then leaves it hidden
 * with its content in place.
 */
#include "Sources/PanelViews/KeptWindow.h"

#include <cstdlib>

#include <QCloseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/KeyboardHandover.h"

namespace mirola {

bool reduceMotionWanted() {
    // Looks at the first character only: 0 or true falls through to the user default, so the
    // variable can turn reduced motion on but not off.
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
    scroller_ = ScreenFit::scroller(nullptr, this);
    layout->addWidget(scroller_);
}

void KeptWindow::setContent(QWidget* content) {
    // The old content is deleted first, so the current content must not be passed in again; null
    // leaves the scroller empty.
    dropContent();
    content_ = content;
    if (content_) ScreenFit::hold(scroller_, content_);
}

void KeptWindow::dropContent() {
    delete content_;
    content_ = nullptr;
}

void KeptWindow::fit(ScreenFit::Sizing sizing) { ScreenFit::open(this, sizing); }

void KeptWindow::bringForward() { bringWindowForward(this); }

void bringWindowForward(QWidget* window) {
    // show() alone would leave a minimised window minimised.
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    // Opened from the panel: it takes the keyboard as the panel goes.
    KeyboardHandover::windowOpening(window);
}

void KeptWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && willClose_) willClose_();
}

}  // namespace mirola
