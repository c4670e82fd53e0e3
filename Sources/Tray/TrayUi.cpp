#include "Sources/Tray/TrayUi.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/MainQueue.h"
#include "Platform/Log/Log.h"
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
// How often to look for a tray that was not there at start.
constexpr double trayLookInterval = 3;

// A phone outline in a 32 x 32 box scaled to `side`.
QPixmap phonePixmap(int side, double alpha, bool waves) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 32.0, side / 32.0);
    p.setOpacity(alpha);
    QPen pen(Qt::white, 2.5);
    p.setPen(pen);
    p.drawRoundedRect(QRectF(10, 3, 12, 26), 3, 3);
    p.drawPoint(QPointF(16, 25));
    if (waves) {
        p.drawArc(QRectF(2, 9, 8, 14), 100 * 16, 160 * 16);
        p.drawArc(QRectF(22, 9, 8, 14), -80 * 16, 160 * 16);
    }
    return pixmap;
}

// For themes that have none of the symbol names.
QIcon drawnPhone(double alpha, bool waves) { return QIcon(phonePixmap(32, alpha, waves)); }

// A theme's icon drawn at the look's alpha, so "in use" and "not in use"
// differ whichever icon the theme gives.
QIcon faded(const QIcon& icon, double alpha) {
    if (alpha >= 1.0) return icon;
    QIcon out;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        const QPixmap source = icon.pixmap(size, size);
        if (source.isNull()) continue;
        QPixmap pixmap(source.size());
        pixmap.setDevicePixelRatio(source.devicePixelRatio());
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setOpacity(alpha);
        p.drawPixmap(0, 0, source);
        p.end();
        out.addPixmap(pixmap);
    }
    return out;
}
}  // namespace

QIcon appIcon() {
    QIcon icon;
    for (int side : {16, 32, 64, 128, 256}) icon.addPixmap(phonePixmap(side, 1.0, true));
    return icon;
}

QIcon statusIcon(const StatusLook& look) {
    for (const auto& name : look.symbols) {
        QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
        if (!icon.isNull()) return faded(icon, look.alpha);
    }
    return drawnPhone(look.alpha, look.alpha >= 1.0);
}

TrayUi::TrayUi(std::string version) : version_(std::move(version)) {}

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
}

bool TrayUi::installStatusItem() {
    makePanel();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        makeTray();
        return true;
    }
    // Drawing off screen, no tray ever comes.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
    // A session may start the app before its panel: the icon shows once a
    // tray does. Without one, starting mirola again opens the panel.
    log::info("Mirola: no system tray yet; the status item shows once one appears");
    trayWait_ = new QTimer(this);
    QObject::connect(trayWait_, &QTimer::timeout, this, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        trayWait_->stop();
        log::info("Mirola: a system tray appeared; showing the status item");
        makeTray();
        if (auto host = host_.lock()) host->updateIcon();
    });
    trayWait_->start(int(trayLookInterval * 1000));
    return true;
}

void TrayUi::makeTray() {
    tray_ = new QSystemTrayIcon();
    menu_ = new QMenu();
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
    // Attached first (a D-Bus tray gives it its platform menu, which decides
    // how titles are written), filled before the icon shows: a tray that
    // reads the menu at once finds it whole.
    tray_->setContextMenu(menu_);
    rebuildMenu();
    QObject::connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // The modifiers as they are now: a tray over D-Bus tells only of the click.
        if (reason == QSystemTrayIcon::Trigger) clicked(QGuiApplication::queryKeyboardModifiers());
    });
    tray_->setIcon(drawnPhone(0.45, false));
    tray_->show();
}

void TrayUi::clicked(Qt::KeyboardModifiers modifiers) {
    if (modifiers & Qt::ControlModifier) {
        closePopover();
        if (!clickMenu_) clickMenu_ = new QMenu();
        auto host = host_.lock();
        fillMenu(*clickMenu_, host ? host->advancedMenu() : std::vector<MenuItem>{},
                 [this](MenuAction action, const std::string& represented) { chosen(action, represented); });
        clickMenu_->popup(QCursor::pos());
        return;
    }
    if (!panel_) return;
    std::optional<QRect> icon;
    if (tray_) icon = tray_->geometry();
    panel_->toggle(icon);
}

void TrayUi::closePopover() {
    if (panel_) panel_->close();
}

void TrayUi::setPanelLaunchAtLogin(bool on) {
    if (panel_) panel_->model().setLaunchAtLogin(on);
}

void TrayUi::updateIcon(const StatusLook& look) {
    if (!tray_) return;
    tray_->setIcon(statusIcon(look));
    tray_->setToolTip(QString::fromStdString(look.toolTip));
}

void TrayUi::updateMenu(const std::vector<MenuItem>& items) {
    // Rebuilt only when something changed: a tray showing it keeps its place.
    if (!menu_ || shown_ == items) return;
    shown_ = items;
    fillMenu(*menu_, items, [this](MenuAction action, const std::string& represented) { chosen(action, represented); },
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
    panel_->show(tray_ ? std::optional<QRect>(tray_->geometry()) : std::nullopt);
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
    menu.clear();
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
                a->setCheckable(item.checked);
                a->setChecked(item.checked);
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
