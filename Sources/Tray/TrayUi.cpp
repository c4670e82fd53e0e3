#include "Sources/Tray/TrayUi.h"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Sources/Panel/FrameFeed.h"
#include "Sources/Panel/LivePanelSources.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/CameraWindow.h"
#include "Sources/PanelViews/MenuPanelController.h"
#include "Sources/PanelViews/MeterWindow.h"
#include "Sources/PanelViews/SetupWindow.h"
#include "Sources/PanelViews/TourWindow.h"
#include "Sources/VantryViews/VantryWindow.h"

namespace mirola {

namespace {
// How often to look for an embedding tray while none is there.
constexpr double trayLookInterval = 3;
// How far from where the panel was asked for a click still counts as on the
// icon, when the tray tells where it was clicked but not how big the icon is.
constexpr int iconReach = 16;
}  // namespace

TrayUi::TrayUi(std::string version)
    : look_(StatusLooks::decide(false, std::nullopt, "none")), version_(std::move(version)) {}

TrayUi::~TrayUi() {
    preview_.reset();
    meter_.reset();
    tour_.reset();
    setup_.reset();
    panel_.reset();
    delete tray_;
    delete menu_;
    delete clickMenu_;
}

void TrayUi::makePanel() {
    auto host = host_.lock();
    if (!host || panel_) return;
    auto model = MenuPanelModel::create(livePanelSources(host->services(), host->settings().ports.command),
                                        StreamServer::shared(), MainQueue::shared());
    panel_ = std::make_unique<MenuPanelController>(host->panelActions(), std::move(model), version_);
    // The open panel holds the pointer: a menu click on the icon reaches it
    // first, and opens the menu at once rather than only closing the panel.
    panel_->setOutsidePress([this](Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint at) {
        if (!opensMenu(button, modifiers, at, iconArea())) return false;
        QTimer::singleShot(0, this, [this, at] { showMenu(at); });
        return true;
    });
}

bool TrayUi::installStatusItem() {
    makePanel();
    // Drawing off screen, no tray ever comes.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
    StatusNotifierItem::Handlers handlers;
    handlers.activate = [this](QPoint at) {
        // The modifiers as they are now: the tray tells only of the click.
        clicked(QGuiApplication::queryKeyboardModifiers(), at);
    };
    handlers.contextMenu = [this](QPoint at) { showMenu(at); };
    handlers.watcher = [this](bool) { chooseTray(); };
    handlers.freshMenu = [this] {
        auto host = host_.lock();
        return host ? host->advancedMenu() : std::vector<MenuItem>{};
    };
    handlers.chosen = [this](MenuAction action, const std::string& represented) { chosen(action, represented); };
    notifier_ = StatusNotifierItem::create(std::move(handlers));
    if (notifier_) {
        // Filled before any tray reads it: a tray that reads the item at once finds it whole.
        rebuildMenu();
        if (!StatusSymbol::writeTheme(iconThemeDir()))
            log::error("Mirola: the status item's icons could not be written to " + iconThemeDir().string());
        updateIcon(look_);
    }
    trayWait_ = new QTimer(this);
    QObject::connect(trayWait_, &QTimer::timeout, this, [this] { chooseTray(); });
    chooseTray();
    // A session may start the app before its panel: the icon shows once a
    // tray does. Without one, starting mirola again opens the panel.
    if (!tray_ && !(notifier_ && notifier_->watcherPresent()))
        log::info("Mirola: no system tray yet; the status item shows once one appears");
    return true;
}

std::filesystem::path TrayUi::iconThemeDir() { return paths::runtimeDir() / "icons"; }

void TrayUi::chooseTray() {
    // A tray that shows StatusNotifierItems has the item; an embedded icon
    // beside it would show twice.
    if (notifier_ && notifier_->lookForWatcher()) {
        trayWait_->stop();
        if (tray_) {
            log::info("Mirola: the tray now shows the status item over D-Bus; the embedded icon is removed");
            delete tray_;
            tray_ = nullptr;
        }
        return;
    }
    // Only an embedding tray is left to ask. Qt's tray icon embeds itself
    // when Qt finds no watcher the first time it looks, and never looks again.
    if (!tray_ && QSystemTrayIcon::isSystemTrayAvailable()) {
        if (trayWait_->isActive()) log::info("Mirola: a system tray appeared; showing the status item");
        makeTray();
        if (auto host = host_.lock()) host->updateIcon();
    }
    if (tray_) trayWait_->stop();
    else if (!trayWait_->isActive()) trayWait_->start(int(trayLookInterval * 1000));
}

void TrayUi::makeTray() {
    tray_ = new QSystemTrayIcon();
    if (!menu_) {
        menu_ = new QMenu();
        QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
    }
    // Attached first (a D-Bus tray gives it its platform menu, which decides
    // how titles are written), filled before the icon shows.
    tray_->setContextMenu(menu_);
    fillTrayMenu();
    QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) clicked(QGuiApplication::queryKeyboardModifiers());
    });
    tray_->setIcon(statusIcon(look_));
    tray_->setToolTip(QString::fromStdString(look_.toolTip));
    tray_->show();
}

void TrayUi::clicked(Qt::KeyboardModifiers modifiers, std::optional<QPoint> at) {
    if (modifiers & Qt::ControlModifier) {
        showMenu(at.value_or(QCursor::pos()));
        return;
    }
    if (!panel_) return;
    clickedAt_ = at;
    panel_->toggle(iconArea());
}

void TrayUi::showMenu(QPoint at) {
    closePopover();
    if (!clickMenu_) clickMenu_ = new QMenu();
    auto host = host_.lock();
    fillMenu(*clickMenu_, host ? host->advancedMenu() : std::vector<MenuItem>{},
             [this](MenuAction action, const std::string& represented) { chosen(action, represented); });
    clickMenu_->popup(at);
}

std::optional<QRect> TrayUi::iconArea() const {
    if (tray_) {
        const QRect icon = tray_->geometry();
        if (icon.isValid() && !icon.isEmpty()) return icon;
    }
    if (clickedAt_) return QRect(*clickedAt_ - QPoint(iconReach, iconReach), QSize(2 * iconReach, 2 * iconReach));
    return std::nullopt;
}

bool TrayUi::opensMenu(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint at, std::optional<QRect> icon) {
    const bool menuClick = button == Qt::RightButton || (button == Qt::LeftButton && (modifiers & Qt::ControlModifier));
    return menuClick && icon && icon->contains(at);
}

void TrayUi::closePopover() {
    if (panel_) panel_->close();
}

void TrayUi::setPanelLaunchAtLogin(bool on) {
    if (panel_) panel_->model().setLaunchAtLogin(on);
}

void TrayUi::updateIcon(const StatusLook& look) {
    look_ = look;
    const QIcon pictures = statusIcon(look);
    if (tray_) {
        tray_->setIcon(pictures);
        tray_->setToolTip(QString::fromStdString(look.toolTip));
    }
    if (notifier_) {
        notifier_->setIcon(StatusSymbol::name(look), pictures, QString::fromStdString(iconThemeDir().string()));
        notifier_->setToolTip(QString::fromStdString(look.toolTip));
    }
}

void TrayUi::updateMenu(const std::vector<MenuItem>& items) {
    // Rebuilt only when something changed: a tray showing it keeps its place.
    if (shown_ == items) return;
    shown_ = items;
    if (notifier_) notifier_->setMenu(items);
    fillTrayMenu();
}

void TrayUi::fillTrayMenu() {
    if (!menu_ || !shown_) return;
    fillMenu(*menu_, *shown_, [this](MenuAction action, const std::string& represented) { chosen(action, represented); },
             menu_->platformMenu() ? MenuLabels::dbusMenu : MenuLabels::drawnByQt);
}

void TrayUi::chosen(MenuAction action, const std::string& represented) {
    if (auto host = host_.lock()) host->perform(action, represented);
}

bool TrayUi::makeVantry() {
    if (vantry_) return true;
    auto host = host_.lock();
    auto model = host ? host->services().vantryModel() : nullptr;
    if (!model) return false;
    // The add-device tile's QR code is the panel's, with the port the app listens on.
    model->setInvite(liveInvite(host->settings().ports.command));
    vantry_ = std::make_unique<VantryWindowController>(std::move(model),
                                                       VantryRecordSide::of(host->services().vantryRecorder()));
    return true;
}

void TrayUi::showVantry() {
    if (makeVantry()) vantry_->show();
    else HeadlessUi::showVantry();
}

void TrayUi::popUpVantry() {
    if (makeVantry()) vantry_->popUp();
}

bool TrayUi::makeSetup() {
    if (setup_) return true;
    auto host = host_.lock();
    if (!host) return false;
    Defaults& defaults = Defaults::standard();
    auto model = SetupModel::create(liveSetupSources(host->services()), StreamServer::shared(), MainQueue::shared(),
                                    host->settings().misplaced,
                                    defaults.boolean(SetupCopyRules::pickedInCallKey).value_or(false));
    setup_ = std::make_unique<SetupWindowController>(std::move(model), liveSetupActions(host_, defaults));
    setup_->setOnClose(setupOnClose_);
    return true;
}

void TrayUi::showSetup(std::optional<int> step) {
    if (!makeSetup()) {
        HeadlessUi::showSetup(step);
        return;
    }
    log::info("Mirola: opening the setup window" + (step ? " (step " + std::to_string(*step) + ")" : std::string()));
    setup_->show(step);
}

void TrayUi::setSetupOnClose(std::function<void()> onClose) {
    setupOnClose_ = std::move(onClose);
    if (setup_) setup_->setOnClose(setupOnClose_);
}

bool TrayUi::titledWindowVisible() { return AppPresence::titledWindowVisible(); }

void TrayUi::showPreview() {
    if (!preview_) {
        auto host = host_.lock();
        if (!host) return HeadlessUi::showPreview();
        // Any sign of a phone: its sound, a cable, or a paired phone heard lately.
        PanelSources live = livePanelSources(host->services(), host->settings().ports.command);
        CameraPresence presence{live.micLive, [cable = live.cable] { return cable && cable().connected; },
                                live.talkingPhoneName};
        preview_ = std::make_unique<PreviewController>(
            CameraWindowModel::create(std::move(presence), StreamServer::shared(), MainQueue::shared()));
    }
    preview_->show();
}

void TrayUi::showMeter() {
    if (!meter_) meter_ = std::make_unique<MeterWindow>(MeterController::create(MainQueue::shared()));
    meter_->show();
}

void TrayUi::showTour() {
    if (!tour_) tour_ = std::make_unique<TourWindowController>();
    tour_->show();
}

void TrayUi::bringToFront() {
    if (!panel_) return;
    if (panel_->isShown()) {
        // Up already, perhaps under a window that opened since (the setup
        // on a first run): in front again.
        panel_->window()->raise();
        panel_->window()->activateWindow();
        return;
    }
    clickedAt_.reset();
    panel_->show(iconArea());
}

QString menuText(const std::string& title, MenuLabels labels) {
    QString text = QString::fromStdString(title);
    if (labels == MenuLabels::drawnByQt) return text.replace(u'&', QStringLiteral("&&"));
    // "__" is a plain "_" over D-Bus. Qt turns only the first "&" into the
    // mnemonic mark, so one put in front keeps every "&" of the title.
    text.replace(u'_', QStringLiteral("__"));
    if (text.contains(u'&')) text.prepend(u'&');
    return text;
}

void fillMenu(QMenu& menu, const std::vector<MenuItem>& items, std::function<void(MenuAction, const std::string&)> chosen,
              MenuLabels labels) {
    // clear() leaves the submenus made by addMenu behind as children; a menu
    // rebuilt at every opening would pile them up.
    for (QMenu* sub : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete sub;
    for (QActionGroup* group : menu.findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly)) delete group;
    menu.clear();
    // The menu's choices of one (its radio items) are one group.
    QActionGroup* choices = nullptr;
    for (const auto& item : items) {
        const QString text = menuText(item.title, labels);
        switch (item.kind) {
            case MenuItem::Kind::separator: menu.addSeparator(); break;
            case MenuItem::Kind::info: menu.addAction(text)->setEnabled(false); break;
            case MenuItem::Kind::submenu: fillMenu(*menu.addMenu(text), item.items, chosen, labels); break;
            case MenuItem::Kind::action: {
                QAction* a = menu.addAction(text);
                if (!item.key.empty()) a->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + item.key)));
                a->setEnabled(item.enabled);
                // A switch is checkable on and off alike, so it reads as one with its state.
                a->setCheckable(item.toggle != MenuItem::Toggle::none);
                a->setChecked(item.checked);
                if (item.toggle == MenuItem::Toggle::radio) {
                    if (!choices) choices = new QActionGroup(&menu);
                    choices->addAction(a);
                }
                QObject::connect(a, &QAction::triggered, &menu,
                                 [chosen, action = item.action, represented = item.represented] { chosen(action, represented); });
                break;
            }
        }
    }
}

void TrayUi::rebuildMenu() {
    if (auto host = host_.lock()) updateMenu(host->advancedMenu());
}

}  // namespace mirola
