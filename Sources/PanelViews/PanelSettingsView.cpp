/*
 * Draws the panel's settings page and turns a choice of a row into a call of the matching panel
 * action. rebuild() makes sections from the model's state and details and hands them to a
 * scrolling list, which paints the rows and lays a hit area over each one that can be read or
 * chosen. A chosen row comes back through run(), which calls the action and then asks the model
 * for whatever reload the row wants; the model's observers lead to rebuild() again. Painting and
 * hit areas compute their positions separately from the same constants, so the two must change
 * together.
 */
#include "Sources/PanelViews/PanelSettingsView.h"

#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "Platform/Defaults/Defaults.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/Marks.h"

namespace mirola {

namespace {
constexpr double listWidth = 348;
constexpr double rowHeight = 44;
constexpr double sectionTitle = 16;
constexpr QRectF backButton{16, 12, 44, 44};
// The height comes to 448, so the list ends at 512.
constexpr QRectF listArea{16, 64, 348, 560 - 64 - 48};
constexpr QRectF titleBox{16, 12, 348, 44};

QString q(const std::string& s) { return QString::fromStdString(s); }

// Rows are parted by gaps of one unit, in which the dividers are drawn: three rows take 3 * 44 + 2
// = 134. The max keeps an empty section at 0 instead of -1.
double cardHeight(const SettingsSectionRows& section) {
    const double n = double(section.rows.size());
    return n * rowHeight + std::max(0.0, n - 1);
}

// Title left, value right (cut in the middle when long), in one row box.
void rowText(QPainter& p, const QRectF& box, const QString& title, const QString& value) {
    QFont f = Kit::font(15, QFont::Medium);
    QFontMetricsF m(f);
    p.setFont(f);
    p.setPen(Theme::paper.resolve());
    // The title has first claim on the width and is cut only when it is wider than the whole box.
    const double titleWidth = std::min(m.horizontalAdvance(title), box.width());
    p.drawText(QRectF(box.left(), box.top(), titleWidth + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
               m.elidedText(title, Qt::ElideRight, box.width()));
    if (value.isEmpty()) return;
    // The value gets what the title leaves, less a gap of 12. In a box 316 wide, a title of 100
    // leaves 204; with nothing left the value is not drawn.
    const double room = box.width() - titleWidth - 12;
    if (room <= 0) return;
    p.setPen(Theme::muted.resolve());
    p.drawText(QRectF(box.right() - room, box.top(), room, box.height()), Qt::AlignRight | Qt::AlignVCenter,
               m.elidedText(value, Qt::ElideMiddle, room));
}

// The scrolling list: draws the sections, owns the rows' hit areas.
class SettingsList final : public QWidget {
public:
    // The page is only the first parent: the scroll area takes the list over when it is set as its
    // widget. `run` is called with the row that was chosen.
    SettingsList(PanelSettingsView* page, std::function<void(const SettingsRow&)> run, std::string version)
        : QWidget(page), run_(std::move(run)), version_(std::move(version)) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // Replaces all rows in one go. The present areas move into `old`, addHit() takes back those
    // whose key still occurs, and what remains in `old` belongs to rows that are gone. Headings
    // hold no keyboard place to keep, so they are simply made anew.
    void setSections(std::vector<SettingsSectionRows> sections) {
        sections_ = std::move(sections);
        for (ReadArea* h : headings_) {
            h->hide();
            h->deleteLater();
        }
        headings_.clear();
        // The rows' areas live on from one build to the next (the details
        // come again every few seconds), each known by its section and
        // title, so the keyboard stays on the row it is on.
        std::map<std::string, HitArea*> old;
        // When two areas share a key, the first can be taken up again and the other is deleted.
        for (auto& [key, hit] : hits_)
            if (!old.emplace(key, hit).second) hit->deleteLater();
        hits_.clear();
        // Runs down the sections in the same steps as paintEvent. With three rows in the first
        // section, its heading is at 4, its rows at 24, 69 and 114, the card ends at 158 and the
        // next heading is at 174.
        double y = 4;
        for (const auto& section : sections_) {
            auto* heading = new ReadArea(this, QAccessible::Heading);
            heading->set(QRectF(16, y, listWidth - 32, sectionTitle), q(section.title));
            headings_.push_back(heading);
            y += sectionTitle + 4;
            for (size_t i = 0; i < section.rows.size(); ++i) {
                const SettingsRow& row = section.rows[i];
                QRectF box(0, y + double(i) * (rowHeight + 1), listWidth, rowHeight);
                addHit(section.title, row, box, old);
            }
            y += cardHeight(section) + 16;
        }
        // Gone rows go later: one of them may be running the click that got here.
        for (auto& [key, hit] : old) {
            hit->hide();
            hit->deleteLater();
        }
        // Assistive tools read the children in the order they are stacked:
        // each card's heading, then its rows, top to bottom.
        size_t next = 0;
        // hits_ is in section order, so one index moving forward is enough: it raises the areas
        // whose key starts with this section's title, then stops at the next section's first one.
        // Raising puts a widget last among its siblings, which gives the reading order.
        for (size_t i = 0; i < sections_.size(); ++i) {
            headings_[i]->raise();
            for (; next < hits_.size() && hits_[next].first.starts_with(sections_[i].title + "\n"); ++next)
                hits_[next].second->raise();
        }
        setFixedSize(int(listWidth), int(y));
        update();
    }
    // Puts the rows in the Tab order, top to bottom, after `first`.
    void orderAfter(QWidget* first) {
        // Each focusable area is chained to the one before it. Areas that take no focus are passed
        // over, so they do not break the chain.
        QWidget* previous = first;
        for (auto& [key, hit] : hits_) {
            if (hit->focusPolicy() == Qt::NoFocus) continue;
            QWidget::setTabOrder(previous, hit);
            previous = hit;
        }
    }
    // Finds by accessible name, which is the row's readAs text when it has one and its title
    // otherwise; the first match wins.
    HitArea* control(const QString& name) const {
        for (auto& [key, hit] : hits_)
            if (hit->accessibleName() == name) return hit;
        return nullptr;
    }
    const std::vector<ReadArea*>& headings() const { return headings_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // These steps must stay equal to those in setSections(), because hitAt() finds a row's
        // area by its exact rectangle. If they drift apart, rows lose their pressed look and
        // clicks land beside the drawing.
        double y = 4;
        for (const auto& section : sections_) {
            p.setPen(Theme::muted.resolve());
            p.setFont(Kit::font(13, QFont::DemiBold));
            p.drawText(QRectF(16, y, listWidth - 32, sectionTitle), Qt::AlignLeft | Qt::AlignVCenter, q(section.title));
            y += sectionTitle + 4;
            QRectF card(0, y, listWidth, cardHeight(section));
            Kit::tideCard(p, card, 24, Theme::card, false);
            for (size_t i = 0; i < section.rows.size(); ++i) {
                QRectF box(0, y + double(i) * (rowHeight + 1), listWidth, rowHeight);
                // The divider fills the gap above the row, so the first row has none. It starts at
                // 16, in line with the titles, and runs to the card's right edge.
                if (i > 0) p.fillRect(QRectF(16, box.top() - 1, listWidth - 16, 1), QColor(241, 242, 238, int(0.08 * 255)));
                const HitArea* hit = hitAt(box);
                Kit::pressable(p, box, hit ? hit->lift() : 0, [&](QPainter& p) { drawRow(p, section.rows[i], box); });
            }
            y += cardHeight(section) + 16;
        }
    }

private:
    // The row's own hit area (an About row has none: its links have theirs).
    const HitArea* hitAt(const QRectF& box) const {
        for (auto& [key, hit] : hits_)
            if (hit->geometry() == box.toAlignedRect()) return hit;
        return nullptr;
    }
    // The area kept under `key` from the last build, or a new one.
    HitArea* reuse(const std::string& key, std::map<std::string, HitArea*>& old) {
        // Taking the area out of `old` is what saves it from being deleted at the end of
        // setSections(). It joins hits_ in the order of the calls, which the Tab and reading order
        // follow.
        HitArea* hit = nullptr;
        if (auto it = old.find(key); it != old.end()) {
            hit = it->second;
            old.erase(it);
        } else {
            hit = new HitArea(this, nullptr);
        }
        hits_.emplace_back(key, hit);
        return hit;
    }
    void addHit(const std::string& section, const SettingsRow& row, const QRectF& box,
                std::map<std::string, HitArea*>& old) {
        using K = SettingsRow::Kind;
        if (row.kind == K::about) {
            QFontMetricsF m(Kit::font(15, QFont::DemiBold));
            // The links are placed from the right edge inward, but each is put at the front of the
            // list, so they end up left to right as Support, Privacy. With text widths of 50 and
            // 52 for Privacy and Support, the areas are 74 and 76 wide and start at 270 and 194.
            double x = box.right() - 4;
            std::vector<std::pair<const char*, double>> links;
            for (const char* title : {"Privacy", "Support"}) {
                const double w = m.horizontalAdvance(title) + 24;
                x -= w;
                links.insert(links.begin(), {title, x});
            }
            for (const auto& [title, left] : links) {
                const std::string path = std::string(title) == "Support" ? "/support" : "/privacy";
                HitArea* hit = reuse(section + "\n" + title, old);
                // The address is put together at the click, so a changed site setting counts
                // without a rebuild.
                hit->setAction([path] { openWithDesktop(PanelSettingsView::siteURL(path)); });
                hit->set(QRectF(left, box.top(), m.horizontalAdvance(title) + 24, rowHeight), title);
            }
            return;
        }
        HitArea* hit = reuse(section + "\n" + row.title, old);
        // The row is captured by value, since sections_ is replaced on the next build. A kept area
        // gets its action set again each time, so it does not go on with an old copy of the row;
        // kinds that cannot be chosen get none.
        hit->setAction(row.kind == K::action || row.kind == K::toggle ? std::function<void()>([this, row] { run_(row); })
                                                                      : nullptr);
        // An action row that marks a state is also presented as a switch. It is on when its
        // trailing mark is the check, whereas a toggle row carries its state in `on`.
        const bool isSwitch = row.kind == K::toggle || (row.kind == K::action && row.marksState);
        hit->setKind(isSwitch ? HitArea::Kind::toggle : HitArea::Kind::button);
        hit->setChecked(row.kind == K::toggle ? row.on : isSwitch && row.trailing == SettingsRow::Trailing::check);
        // Inside the card the ring rounds as its corners do.
        hit->setRingRadius(18);
        QString value = q(row.value);
        if (row.kind == K::code) value = q(PanelSettingsRows::codeAccessibilityLabel(row.value));
        // The value goes along for assistive tools, and for a code it is the label made for
        // reading aloud, not the digits as drawn.
        hit->set(box, q(row.readAs.empty() ? row.title : row.readAs), {}, row.enabled, value);
    }

    void drawRow(QPainter& p, const SettingsRow& row, const QRectF& box) {
        using K = SettingsRow::Kind;
        using T = SettingsRow::Trailing;
        // The matching restore keeps a disabled row's opacity, and the pens and fonts set below,
        // from reaching the next row.
        p.save();
        switch (row.kind) {
            case K::info: rowText(p, box.adjusted(16, 0, -16, 0), q(row.title), q(row.value)); break;
            case K::action: {
                if (!row.enabled) p.setOpacity(0.4);
                QRectF inner = box.adjusted(16, 0, -12, 0);
                if (row.trailing != T::none) {
                    GlyphKind g = row.trailing == T::chevron ? GlyphKind::chevron
                                  : row.trailing == T::upDown ? GlyphKind::upDown
                                                              : GlyphKind::check;
                    Swatch ink = row.trailing == T::check ? Theme::lime : Theme::muted;
                    Glyph::draw(p, QRectF(inner.right() - 16, inner.center().y() - 8, 16, 16), g, false, ink);
                    // The text gives way to the mark and a gap of 4: in a row 348 wide the mark
                    // spans 320 to 336 and the text ends at 316.
                    inner.setRight(inner.right() - 16 - 4);
                }
                rowText(p, inner, q(row.title), q(row.value));
                break;
            }
            case K::toggle: {
                QRectF inner = box.adjusted(16, 0, -12, 0);
                Kit::tideSwitch(p, QPointF(inner.right() - 48, inner.center().y() - 14), row.on);
                // Keeps the title clear of the switch: 48 for the switch and a gap of 12.
                rowText(p, inner.adjusted(0, 0, -48 - 12, 0), q(row.title), {});
                break;
            }
            case K::code: {
                QRectF inner = box.adjusted(16, 0, -16, 0);
                // The title is drawn without a value because the code needs its own font, colour
                // and digit spacing; it is then drawn to the right in the same box.
                rowText(p, inner, q(row.title), {});
                p.setFont(Kit::font(17, QFont::DemiBold));
                p.setPen(Theme::lime.resolve());
                Kit::drawFixedDigits(p, inner, Qt::AlignRight, q(row.value));
                break;
            }
            case K::about: {
                QFont f = Kit::font(15, QFont::Medium);
                QFontMetricsF m(f);
                p.setFont(f);
                p.setPen(Theme::paper.resolve());
                const double vw = m.horizontalAdvance("Version");
                p.drawText(QRectF(box.left() + 16, box.top(), vw + 1, box.height()), Qt::AlignLeft | Qt::AlignVCenter, "Version");
                p.setPen(Theme::muted.resolve());
                p.drawText(QRectF(box.left() + 16 + vw + 8, box.top(), 120, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
                           q(version_));
                p.setFont(Kit::font(15, QFont::DemiBold));
                p.setPen(Theme::lime.resolve());
                // The links have no entry in the row, so they are found by the top edge they share
                // with it. Each is drawn in its own area's rectangle, with the accessible name as
                // its text.
                for (auto& [key, h] : hits_) {
                    if (h->geometry().top() != int(box.top())) continue;
                    Kit::pressable(p, QRectF(h->geometry()), h->lift(), [&](QPainter& p) {
                        p.drawText(QRectF(h->geometry()), Qt::AlignCenter, h->accessibleName());
                    });
                }
                break;
            }
        }
        p.restore();
    }

    std::function<void(const SettingsRow&)> run_;
    std::string version_;
    std::vector<SettingsSectionRows> sections_;
    // In reading order, each under its section and title.
    std::vector<std::pair<std::string, HitArea*>> hits_;
    std::vector<ReadArea*> headings_;
};
}  // namespace

std::string PanelSettingsView::siteURL(std::string_view path) {
    // A host stored under siteKey takes the place of the default one. It is a bare host name, as
    // the scheme is added here, and `path` has to bring its leading slash.
    std::string host = Defaults::standard().string(siteKey).value_or(std::string(defaultSite));
    return "https://" + host + std::string(path);
}

PanelSettingsView::PanelSettingsView(std::shared_ptr<MenuPanelModel> model, MenuPanelActions actions, std::string version,
                                     QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)),
      version_(version.empty() ? std::string(PanelSettingsRows::defaultVersion) : std::move(version)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Back only changes the model.
    back_ = new HitArea(this, [this] { model_->setShowingSettings(false); });
    back_->set(backButton, "Back");
    title_ = new ReadArea(this, QAccessible::Heading);
    title_->set(titleBox, "Settings");
    scroll_ = new QScrollArea(this);
    scroll_->setGeometry(listArea.toAlignedRect());
    scroll_->setFrameShape(QFrame::NoFrame);
    // Tab goes through the rows, not to the list that holds them.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rule reaches the scroll area, its viewport and the list, so what lies behind the page
    // shows through all three.
    scroll_->setStyleSheet("QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }");
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new SettingsList(this, [this](const SettingsRow& row) { run(row); }, version_);
    scroll_->setWidget(content_);
    // While the page is closed, changes of state and details are passed over, which spares
    // building rows nobody sees.
    auto changed = [this] {
        if (model_->showingSettings()) rebuild();
    };
    model_->addStateObserver(changed);
    model_->addDetailsObserver(changed);
    // Opening the page catches up on the changes passed over while it was closed, and starts the
    // list at the top.
    model_->addSettingsObserver([this] {
        if (model_->showingSettings()) {
            scroll_->verticalScrollBar()->setValue(0);
            rebuild();
        }
    });
    // Fills the list once at the start, so it has rows and a size before the page is first opened.
    rebuild();
}

QWidget* PanelSettingsView::list() const { return content_; }

std::vector<ReadArea*> PanelSettingsView::headings() const {
    std::vector<ReadArea*> out{title_};
    for (ReadArea* h : static_cast<SettingsList*>(content_)->headings()) out.push_back(h);
    return out;
}

HitArea* PanelSettingsView::control(const QString& name) const {
    // isVisibleTo() still holds when only the panel around the page is hidden, so controls can be
    // found before the panel is on screen. A page that is itself hidden gives none.
    if (!isVisible() && !isVisibleTo(parentWidget())) return nullptr;
    if (back_->accessibleName() == name) return back_;
    return static_cast<SettingsList*>(content_)->control(name);
}

void PanelSettingsView::rebuild() {
    auto* list = static_cast<SettingsList*>(content_);
    list->setSections(PanelSettingsRows::sections(model_->state(), model_->details()));
    // New rows may have been made, so the Tab chain is laid again after each build, from the back
    // button down.
    list->orderAfter(back_);
    update();
}

void PanelSettingsView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Only the fixed top of the page is painted here; the list paints itself within the scroll
    // area.
    Kit::pressable(p, backButton, back_->lift(), [](QPainter& p) {
        Kit::roundDisc(p, backButton);
        Glyph::draw(p, QRectF(backButton.center().x() - 10, backButton.center().y() - 10, 20, 20), GlyphKind::back, false,
                    Theme::paper);
    });
    p.setPen(Theme::paper.resolve());
    p.setFont(Kit::font(17, QFont::DemiBold));
    p.drawText(titleBox, Qt::AlignCenter, "Settings");
}

void PanelSettingsView::run(const SettingsRow& row) {
    using A = SettingsAction;
    // An action that was not supplied is an empty function, and calling one would throw.
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    switch (row.action) {
        // Returns at once, so a row without an action also asks for no reload.
        case A::none: return;
        case A::useIPhone: call(actions_.useIPhone); break;
        case A::restoreDevices: call(actions_.restoreDevices); break;
        case A::toggleAutoConnect: call(actions_.toggleAutoConnect); break;
        case A::forgetPhones: call(actions_.forgetPhones); break;
        case A::approveCamera: call(actions_.approveCamera); break;
        case A::allowCameraAccess: call(actions_.allowCameraAccess); break;
        case A::installCamera: call(actions_.installCamera); break;
        case A::removeCamera: call(actions_.removeCamera); break;
        case A::openPreview: call(actions_.openPreview); break;
        // The row is looked up by its title to place the menu beside it; if none is found, the
        // menu opens at the pointer.
        case A::showInputs: showInputs(control(q(row.title))); break;
        case A::installMic: call(actions_.installMic); break;
        case A::removeMic: call(actions_.removeMic); break;
        case A::openMeter: call(actions_.openMeter); break;
        case A::openSoundSettings: call(actions_.openSoundSettings); break;
        case A::setUp: call(actions_.setUp); break;
        case A::showTour: call(actions_.showTour); break;
        case A::toggleLogin: call(actions_.toggleLogin); break;
        case A::quit: call(actions_.quit); break;
    }
    // Asked for after the action has been called, so that the reload comes behind whatever the
    // action did at once.
    if (row.reloadsDetails) model_->loadDetailsSoon();
    if (row.refreshesState) model_->refreshState();
}

void PanelSettingsView::showInputs(QWidget* row) {
    // popup() returns while the menu is still open, so the menu lives on the heap and deletes
    // itself when closed.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& input : model_->details().inputs) {
        QAction* item = menu->addAction(q(input.name));
        item->setCheckable(true);
        item->setChecked(input.isDefault);
        std::weak_ptr<MenuPanelModel> weak = model_;
        auto select = actions_.selectMic;
        // The item holds copies and a weak model instead of this page. It asks for the details
        // itself, after selecting, because run() is long finished by the time an input is chosen.
        QObject::connect(item, &QAction::triggered, menu, [weak, select, uid = input.uid] {
            if (select) select(uid);
            if (auto m = weak.lock()) m->loadDetailsSoon();
        });
    }
    // At the pointer when it is on the row (a click), under the row when the
    // keyboard chose it.
    QPoint at = QCursor::pos();
    // The pointer is tested in the row's own coordinates. Outside it, the menu opens at the row's
    // lower edge, 16 in, where the title starts.
    if (row && !row->rect().contains(row->mapFromGlobal(at))) at = row->mapToGlobal(QPoint(16, row->height()));
    menu->popup(at);
}

}  // namespace mirola
