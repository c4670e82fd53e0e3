/*
 * Builds the setup window once and reuses it: closing hides it, and the next show finds the same
 * widgets. A close runs through the controller, which stops the model first and then hands
 * AppPresence a callback for the shell. The model and the setup actions go to the view when it is
 * built, so the controller keeps both until then.
 */
#include "Sources/PanelViews/SetupWindow.h"

#include <QCloseEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/ScreenFit.h"
#include "Sources/PanelViews/SetupView.h"

namespace mirola {

namespace {
// A titled window that cannot be resized and tells its controller when it closes.
class SetupWindow final : public QWidget {
public:
    explicit SetupWindow(std::function<void()> closed)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                               Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint),
          closed_(std::move(closed)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Closing only hides: the window is kept and reused.
        event->accept();
        closed_();
    }

private:
    std::function<void()> closed_;
};
}  // namespace

SetupWindowController::SetupWindowController(std::shared_ptr<SetupModel> model, SetupActions actions)
    : model_(std::move(model)), actions_(std::move(actions)) {}

SetupWindowController::~SetupWindowController() { delete window_; }

void SetupWindowController::build() {
    if (window_) return;
    // The window may hold a plain this: the destructor deletes the window, so the window cannot
    // outlive the controller.
    auto* window = new SetupWindow([this] { closed(); });
    window->setWindowTitle(title);
    // window_ and view_ stay valid after a close, which the early return above relies on.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Theme::ground.resolve());
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    view_ = new SetupView(model_, actions_);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Laid out for exactly its size; on a screen too small for it, it scrolls.
    layout->addWidget(ScreenFit::scroller(view_, window));
    ScreenFit::open(window, {SetupLayout::size.toSize(), {}, true});
    window_ = window;
}

void SetupWindowController::show(std::optional<int> step) {
    build();
    model_->startUpdating(step);
    AppPresence::shared().becomeRegular();
    bringWindowForward(window_);
}

void SetupWindowController::closed() {
    model_->stopUpdating();
    std::weak_ptr<SetupWindowController*> weak = self_;
    AppPresence::shared().windowClosed([weak] {
        // onClose_ is looked up only now, so a handler set after the close still runs, and an
        // empty one is skipped.
        auto self = weak.lock();
        if (self && (*self)->onClose_) (*self)->onClose_();
    });
}

}  // namespace mirola
