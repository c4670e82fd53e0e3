#pragma once
// Keeps the app's windows within what the desktop leaves visible of a screen
// (its available area: the screen less the desktop's panels). A window opens
// there at its own size where that fits, else as large as the area allows;
// a window that cannot get smaller than its content scrolls the content, so
// every control stays on the screen and the keyboard brings each into sight.
// The desktop's frame (title bar and edges) counts: once the window manager
// has framed a window, it is fitted again if frame and window do not fit.
// Main thread.
#include <QMargins>
#include <QRect>
#include <QSize>

class QScrollArea;
class QWidget;

namespace mirola::ScreenFit {

// The scroll bars' thickness: a window cut in height is this much wider,
// where the screen allows, so its content scrolls beside the bar.
inline constexpr int scrollBar = 8;

// The window's own rectangle (without its frame) for a window that wants
// `wanted`, with `frame` around it, on `area`: centred, at its size where
// window and frame fit, else cut to the area; where even the frame alone does
// not fit, its top-left corner stays in the area, so the title bar can be
// reached.
QRect place(QSize wanted, QMargins frame, QRect area);
// As place(), for a window of a set size: where the area cuts it in height,
// it is wider by the scroll bar where the area allows, so its content
// scrolls beside the bar, not under it.
QRect placeFixed(QSize wanted, QMargins frame, QRect area);

// How a window may be sized: `fixed` keeps the size it opens at (the user
// cannot resize it); otherwise `least` is its minimum where the area holds
// it, else the area's.
struct Sizing {
    QSize wanted;
    QSize least;
    bool fixed = false;
};

// Places `window` (a top-level one, before it is first shown) on the screen
// it opens on, and again once its frame is known. The window's minimum (or
// fixed) size becomes what fits; its content, when it needs more, scrolls.
void open(QWidget* window, Sizing sizing);

// The frame the desktop puts around `window`: its own once it has been
// framed, else that of another framed window of the app, else none.
QMargins frameOf(const QWidget* window);

// A frameless, see-through scroll area over `parent` holding `content`,
// resizing the content to fill it (never below the content's minimum, past
// which it scrolls), with thin scroll bars only while needed. The widget the
// keyboard goes to is scrolled into sight, however it got there.
QScrollArea* scroller(QWidget* content, QWidget* parent);
// Puts `content` in a scroller made with none (the old content is deleted).
void hold(QScrollArea* area, QWidget* content);

}  // namespace mirola::ScreenFit
