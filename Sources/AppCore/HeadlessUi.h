#pragma once
// The shell without a display: no status item, no windows; what the user
// would see is logged instead and the services keep serving.
#include <functional>
#include <optional>
#include <string>

#include "Sources/AppCore/AppHost.h"

namespace mirola {

class HeadlessUi : public ShellUi {
public:
    bool installStatusItem() override { return false; }
    void updateIcon(const StatusLook&) override {}
    void closePopover() override {}
    void showSetup(std::optional<int> step) override;
    void setSetupOnClose(std::function<void()> onClose) override { onSetupClose_ = std::move(onClose); }
    void showTour() override;
    void showPreview() override;
    void showMeter() override;
    void showVantry() override;
    void popUpVantry() override;
    void openURL(std::string_view url) override;
    void setPanelLaunchAtLogin(bool) override {}
    void bringToFront() override;
    bool titledWindowVisible() override { return false; }
    // Stops the main queue's run(), or what setLoopEnd gave (a GUI loop).
    void endLoop() override;
    void setLoopEnd(std::function<void()> end) { loopEnd_ = std::move(end); }
    // Flushes the standard streams and leaves at once, running no exit
    // handler: the way out ran out of time, and its threads may still work.
    void exitProcess(int status) override;

private:
    std::function<void()> onSetupClose_;
    std::function<void()> loopEnd_;
};

// Opens a web or file address with the desktop's opener (xdg-open), given as
// one argument, never through a shell; a settings address opens the desktop's
// own settings tool at that pane. False for other schemes, for a pane this
// desktop does not have, or when the program cannot start.
bool openWithDesktop(std::string_view url);

}  // namespace mirola
