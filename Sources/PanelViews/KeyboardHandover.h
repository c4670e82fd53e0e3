#pragma once
// The keyboard between the panel and the window one of its controls opens.
// The open panel (a popup) holds the keyboard; were it to close first, the
// window that had the keyboard before would get it back, and a screen reader
// would announce that window (on X11 once more as the panel lets the keyboard
// go) just before the window the user asked for takes it. So while one of the
// panel's controls opens a window, the panel's closing waits: the window
// opens, and once it has the desktop's keyboard focus (or two seconds have
// passed) the panel closes and the window takes Qt's keyboard straight away,
// the only window announced. A control that opens no window closes the panel
// at once, as any other close does.
// Main thread.
#include <functional>

class QWidget;

namespace mirola::KeyboardHandover {

// For the life of this object one of the panel's controls acts, and may
// open a window.
class PanelActing {
public:
    PanelActing();
    ~PanelActing();
    PanelActing(const PanelActing&) = delete;
    PanelActing& operator=(const PanelActing&) = delete;
};

// The panel asks to close with `close`: at once, or, while one of its
// controls acts, once the window it opens has the keyboard.
void panelClosing(std::function<void()> close);
// The panel's closing waits: it stays open as a window shows (Qt would
// close it then).
bool panelHeld();
// `window`, shown and asked to the front, is to have the keyboard.
void windowOpening(QWidget* window);

}  // namespace mirola::KeyboardHandover
