#pragma once
// The status item on a desktop with a system tray: a QSystemTrayIcon whose
// context menu is the advanced menu, filled before the icon shows and kept
// current as the host's state changes, so a tray that reads it over D-Bus at
// any moment finds every item.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/Tray/StatusIcon.h"
#include "Sources/Tray/StatusNotifier.h"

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

    // A click on the icon, where the tray says it was: with Ctrl held the
    // advanced menu opens there (a one-button mouse's right click), else the panel.
    void clicked(Qt::KeyboardModifiers modifiers, std::optional<QPoint> at = std::nullopt);
    // The advanced menu at a point of the screen, the panel closed first.
    void showMenu(QPoint at);
    // The menu a Ctrl + click opens; none before the first.
    QMenu* clickMenu() const { return clickMenu_; }
    // Whether a press is the icon's menu click: a right click, or a left
    // click with Ctrl held, on the icon.
    static bool opensMenu(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint at, std::optional<QRect> icon);
    // Where the icon is on the screen, as far as the tray tells.
    std::optional<QRect> iconArea() const;
    // The folder of the status item's own icon theme.
    static std::filesystem::path iconThemeDir();

private:
    void makePanel();
    // The status item goes to a tray that shows StatusNotifierItems when one
    // is there, else to an embedding tray when that is.
    void chooseTray();
    void makeTray();
    void rebuildMenu();
    void fillTrayMenu();
    void chosen(MenuAction action, const std::string& represented);
    bool makeVantry();
    bool makeSetup();

    std::weak_ptr<AppHost> host_;
    std::unique_ptr<StatusNotifierItem> notifier_;
    QSystemTrayIcon* tray_ = nullptr;  // an embedded icon, where no watcher is
    QTimer* trayWait_ = nullptr;       // looks for an embedding tray while none is there
    StatusLook look_;
    std::optional<QPoint> clickedAt_;  // where the tray said the panel's click was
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
