#pragma once
// Owns the setup wizard's window for the life of the app: builds it on the
// first show, starts the wizard model's updating whenever it is shown and
// stops it when it closes, takes the app to its regular presence while it is
// up and back by the one window rule, and tells the shell it closed.
#include <functional>
#include <memory>
#include <optional>

#include "Sources/Panel/SetupCopy.h"

class QWidget;

namespace mirola {

class SetupView;

class SetupWindowController {
public:
    static constexpr const char* title = "Set up Mirola";

    SetupWindowController(std::shared_ptr<SetupModel> model, SetupActions actions);
    ~SetupWindowController();

    // Shows the window in front and key, opening `step` (1 ... 5; none, or a
    // step outside them: the first one not done, once fresh state is read).
    void show(std::optional<int> step = std::nullopt);
    // Runs on a later turn after every close, once the presence is settled.
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

    SetupModel& model() { return *model_; }
    QWidget* window() const { return window_; }
    SetupView* view() const { return view_; }

private:
    void build();
    void closed();

    std::shared_ptr<SetupModel> model_;
    const SetupActions actions_;
    std::function<void()> onClose_;
    QWidget* window_ = nullptr;
    SetupView* view_ = nullptr;
    // Held weakly by the close's later turn: nothing runs once we are gone.
    std::shared_ptr<SetupWindowController*> self_ = std::make_shared<SetupWindowController*>(this);
};

}  // namespace mirola
