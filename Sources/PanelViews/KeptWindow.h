#pragma once
// The look and life every app window shares: a titled top-level window on
// the kit's ground colour, built once, hidden (never destroyed) by its close
// button, and telling its owner when it is about to close.
#include <functional>

#include <QWidget>

#include "Sources/PanelViews/ScreenFit.h"

class QScrollArea;

namespace mirola {

// The desktop gives no portable reduce-motion switch: the user default
// "reduceMotion" (or MIROLA_REDUCE_MOTION=1) stands for it.
bool reduceMotionWanted();

// Shows a top-level window (restored when minimised), raised and given the
// keyboard, also when the panel has just closed to open it.
void bringWindowForward(QWidget* window);

class KeptWindow final : public QWidget {
public:
    // What the title bar offers: a `closeOnly` window can be neither
    // minimised nor shaded nor maximised, only moved and closed.
    enum class Frame { full, closeOnly };
    KeptWindow(const QString& title, std::function<void()> willClose, Frame frame = Frame::full);

    // Puts `content` in as the window's only child, filling it (the old one
    // is deleted); where the window is smaller than the content can be, the
    // content scrolls.
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // Deletes the content (what it animates stops with it).
    void dropContent();
    // Sized and centred within the screen's available area.
    void fit(ScreenFit::Sizing sizing);
    // Shown, raised and given the keyboard.
    void bringForward();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void()> willClose_;
    QScrollArea* scroller_;
    QWidget* content_ = nullptr;
};

}  // namespace mirola
