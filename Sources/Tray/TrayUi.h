#pragma once
// The status item on a desktop with a system tray: a QSystemTrayIcon whose
// context menu is the advanced menu, filled before the icon shows and kept
// current as the host's state changes, so a tray that reads it over D-Bus at
// any moment finds every item.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QString>

#include "Sources/AppCore/HeadlessUi.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace mirola {

class MenuPanelController;
class MeterWindow;
class PreviewController;
class TourWindowController;
class SetupWindowController;
class VantryWindowController;

// How a menu's titles are read: Qt draws the menu itself ("&" marks a
// mnemonic), or it is published over D-Bus to a tray that draws it (Qt turns
// the first "&" into the protocol's "_", which marks a mnemonic there).
enum class MenuLabels { drawnByQt, dbusMenu };
// The text to give a menu action so the menu shows `title` as it is.
QString menuText(const std::string& title, MenuLabels labels);

// Fills menu with items (cleared first): info lines disabled, key
// equivalents as Ctrl shortcuts, check marks, submenus; a chosen action is
// handed to `chosen` with its represented value.
void fillMenu(QMenu& menu, const std::vector<MenuItem>& items,
              std::function<void(MenuAction, const std::string&)> chosen, MenuLabels labels = MenuLabels::drawnByQt);

// The status item's icon for a look: the first theme icon of its symbols
// (else a drawn phone), at the look's alpha.
QIcon statusIcon(const StatusLook& look);
// The app's own icon (its windows, the setup wizard): the phone with its waves.
QIcon appIcon();

class TrayUi final : public QObject, public HeadlessUi {
public:
    explicit TrayUi(std::string version = {});
    ~TrayUi() override;
    void setHost(std::weak_ptr<AppHost> host) { host_ = std::move(host); }

    bool installStatusItem() override;
    void updateIcon(const StatusLook& look) override;
    void updateMenu(const std::vector<MenuItem>& items) override;
    void closePopover() override;
    void setPanelLaunchAtLogin(bool on) override;
    // A second launch opens the panel: on a desktop without a tray it is the
    // way to reach it.
    void bringToFront() override;
    void showVantry() override;
    void popUpVantry() override;
    bool titledWindowVisible() override;
    void showPreview() override;
    void showMeter() override;
    void showTour() override;
    void showSetup(std::optional<int> step) override;
    void setSetupOnClose(std::function<void()> onClose) override;
    SetupWindowController* setupWindow() const { return setup_.get(); }
    VantryWindowController* vantryWindow() const { return vantry_.get(); }

    MenuPanelController* panel() const { return panel_.get(); }

    // A click on the icon: with Ctrl held the advanced menu opens where the
    // pointer is (a one-button mouse's right click), else the panel.
    void clicked(Qt::KeyboardModifiers modifiers);
    // The menu a Ctrl + click opens; none before the first.
    QMenu* clickMenu() const { return clickMenu_; }

private:
    void makePanel();
    void makeTray();
    void rebuildMenu();
    void chosen(MenuAction action, const std::string& represented);
    bool makeVantry();
    bool makeSetup();

    std::weak_ptr<AppHost> host_;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* trayWait_ = nullptr;  // looks for a tray that is not there yet
    QMenu* menu_ = nullptr;
    QMenu* clickMenu_ = nullptr;
    std::optional<std::vector<MenuItem>> shown_;  // what menu_ holds
    std::unique_ptr<MenuPanelController> panel_;
    std::string version_;
    std::unique_ptr<VantryWindowController> vantry_;
    // Made on first use, kept for the life of the process.
    std::unique_ptr<PreviewController> preview_;
    std::unique_ptr<MeterWindow> meter_;
    std::unique_ptr<TourWindowController> tour_;
    std::unique_ptr<SetupWindowController> setup_;
    std::function<void()> setupOnClose_;
};

}  // namespace mirola
