#include "Sources/VantryViews/VantryWindow.h"

#include <algorithm>

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/Marks.h"
#include "Sources/PanelViews/ScreenFit.h"
#include "Sources/VantryViews/VantryParts.h"

namespace mirola {

namespace {
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace

// The walkthrough's ring around the tip's target and the card's background
// with its soft shadow, over the whole window. The mouse passes through.
class TipBackdrop final : public QWidget {
public:
    explicit TipBackdrop(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    void set(const QRect& target, const QRectF& card) {
        target_ = target;
        card_ = card;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (target_.isValid()) {
            p.setPen(QPen(Theme::lime.resolve(), 3));
            p.setBrush(Qt::NoBrush);
            p.drawPath(Kit::roundedRect(QRectF(target_).adjusted(-2.5, -2.5, 2.5, 2.5), 12));
        }
        Kit::tideCard(p, card_, 24, Theme::card, true);
    }

private:
    QRect target_;
    QRectF card_;
};

namespace {
// The card is one container to assistive tools, labelled with the whole
// step; its heading, words and buttons are read inside it.
QAccessibleInterface* tipCardAccessible(const QString&, QObject* object);
}  // namespace

// The walkthrough's card: the step's words, Skip and Next; only the card
// takes the mouse, the rest of the window stays live. It holds the keyboard
// while it shows (Return goes on, Escape puts it away) until Tab takes it
// to a button; it is no stop of the Tab order itself.
class TipOverlay final : public QWidget {
public:
    explicit TipOverlay(VantryView& view) : QWidget(&view), view_(view), backdrop_(new TipBackdrop(&view)) {
        static const bool accessible = (QAccessible::installFactory(tipCardAccessible), true);
        (void)accessible;
        setFocusPolicy(Qt::ClickFocus);
        // Made in reading order.
        title_ = new ReadArea(this, QAccessible::Heading);
        body_ = new ReadArea(this, QAccessible::StaticText);
        skip_ = new PaintButton(QSize(84, 30), [](QPainter& p, const QRectF& r) {
            Kit::pill(p, r, Kit::Pill::quiet, q(TourWords::skip));
        }, this);
        count_ = new ReadArea(this, QAccessible::StaticText);
        next_ = new PaintButton(QSize(92, 30), {}, this);
        skip_->setAccessibleName(q(TourWords::skip));
        skip_->move(16, 104);
        next_->move(212, 104);
        connect(skip_, &QAbstractButton::clicked, this, [this] { view_.showTip(std::nullopt, false); });
        connect(next_, &QAbstractButton::clicked, this, [this] { view_.nextTip(false); });
        hide();
    }

    void refresh() {
        const auto tip = view_.tip();
        const auto& steps = view_.steps();
        if (!tip || *tip < 0 || *tip >= int(steps.size())) {
            hide();
            backdrop_->hide();
            return;
        }
        const auto& step = steps[size_t(*tip)];
        const QRect target = view_.tipTarget(step.id);
        const double w = view_.width(), h = view_.height();
        const QRectF t = target.isValid() ? QRectF(target) : QRectF(w / 2, h / 2, 0, 0);
        const auto at = VantryLook::tipPosition({t.x(), t.y(), t.width(), t.height()}, w, h);
        const QRectF card(at.x - 160, at.y - 75, 320, 150);
        const bool last = *tip + 1 == int(steps.size());
        const QString word = q(last ? TourWords::done : TourWords::next);
        next_->setAccessibleName(word);
        next_->setPainter([word](QPainter& p, const QRectF& r) { Kit::pill(p, r, Kit::Pill::primary, word); });
        setAccessibleName(QString::fromStdString(
            VantryLook::tipCardLabel(*tip, int(steps.size()), step.title, step.body)));
        const QRectF inner = QRectF(0, 0, card.width(), card.height()).adjusted(16, 16, -16, -16);
        title_->set(titleBox(inner), QString::fromStdString(step.title));
        body_->set(bodyBox(inner), QString::fromStdString(step.body));
        count_->set(countBox(inner), QString::fromStdString(VantryLook::tipCount(*tip, int(steps.size()))));
        backdrop_->setGeometry(view_.rect());
        backdrop_->set(target, card);
        backdrop_->show();
        backdrop_->raise();
        setGeometry(card.toRect());
        show();
        raise();
        update();
    }

    QWidget* backdrop() const { return backdrop_; }
    std::vector<QWidget*> controls() const { return {skip_, next_}; }

protected:
    void paintEvent(QPaintEvent*) override {
        const auto tip = view_.tip();
        if (!tip) return;
        const auto& step = view_.steps()[size_t(*tip)];
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF inner = QRectF(rect()).adjusted(16, 16, -16, -16);
        p.setPen(Theme::paper.resolve());
        p.setFont(Kit::font(17, QFont::DemiBold));
        p.drawText(titleBox(inner), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(step.title));
        p.setPen(Theme::muted.resolve());
        p.setFont(Kit::font(14, QFont::Medium));
        p.drawText(bodyBox(inner), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromStdString(step.body));
        p.setFont(Kit::font(12, QFont::Medium));
        p.drawText(countBox(inner), Qt::AlignCenter,
                   QString::fromStdString(VantryLook::tipCount(*tip, int(view_.steps().size()))));
    }

    void keyPressEvent(QKeyEvent* event) override {
        // Next (or Done) is the default button: Return presses it while the
        // card itself holds the keyboard.
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            if (!event->isAutoRepeat()) view_.nextTip(true);
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    static QRectF titleBox(const QRectF& inner) { return {inner.x(), inner.y(), inner.width(), 26}; }
    static QRectF bodyBox(const QRectF& inner) { return inner.adjusted(0, 30, 0, -38); }
    static QRectF countBox(const QRectF& inner) {
        return {inner.x() + 84, inner.bottom() - 30, inner.width() - 176, 30};
    }

    VantryView& view_;
    TipBackdrop* backdrop_;
    ReadArea* title_;
    ReadArea* body_;
    PaintButton* skip_;
    ReadArea* count_;
    PaintButton* next_;
};

namespace {
QAccessibleInterface* tipCardAccessible(const QString&, QObject* object) {
    auto* card = dynamic_cast<TipOverlay*>(object);
    return card ? new QAccessibleWidget(card, QAccessible::Grouping) : nullptr;
}
}  // namespace

VantryView::VantryView(std::shared_ptr<VantryModel> model, VantryRecordSide record, Defaults* defaults, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), record_(std::move(record)),
      defaults_(defaults ? defaults : &Defaults::standard()),
      steps_(TourWords::vantrySteps(true, true)) {
    setWindowTitle(q(VantryLook::title));
    setMinimumSize(int(VantryLook::minWidth), int(VantryLook::minHeight));
    setAutoFillBackground(false);

    // The window's parts sit on a page that scrolls where the window is
    // smaller than they can be (a small screen), so none is out of reach.
    body_ = new QWidget;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    page_ = ScreenFit::scroller(body_, this);
    outer->addWidget(page_);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(16, 8, 16, 56);
    column->setSpacing(12);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    auto* title = new QLabel(q(VantryLook::title), body_);
    title->setFont(Kit::font(17, QFont::DemiBold));
    title->setStyleSheet("color:#F1F2EE;");
    title->setFixedHeight(36);
    bar->addWidget(title);
    bar->addStretch(1);
    auto* tips = new PaintButton(QSize(36, 36), [](QPainter& p, const QRectF& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::card.resolve());
        p.drawEllipse(r);
        p.setPen(Theme::paper.resolve());
        p.setFont(Kit::font(15, QFont::DemiBold));
        p.drawText(r, Qt::AlignCenter, "?");
    }, body_);
    tips->setAccessibleName(q(TourWords::vantryTips));
    tips->setToolTip(q(TourWords::vantryTips));
    connect(tips, &QAbstractButton::clicked, this, [this] { setTip(0); });
    tipsButton_ = tips;
    bar->addWidget(tips);
    recordButton_ = new RecordBarButton([this] { openSheet(); }, [this] {
        if (record_.stop) record_.stop();
    }, body_);
    bar->addWidget(recordButton_);
    pill_ = new QLabel(body_);
    pill_->setFixedHeight(28);
    bar->addWidget(pill_);
    column->addLayout(bar);

    line_ = new RecordLine(record_.reveal ? record_.reveal : RecordLine::Reveal([](const std::filesystem::path& folder) {
        revealInFileManager(folder);
    }), body_);
    column->addWidget(line_);

    program_ = new VantryProgramView(*this, body_);
    column->addWidget(program_, 1);

    tiles_ = new VantryTileRow(*this, nullptr);
    scroller_ = new QScrollArea(body_);
    scroller_->setWidget(tiles_);
    scroller_->setWidgetResizable(false);
    scroller_->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own: the keyboard goes to the tiles' controls, which
    // scroll into sight.
    scroller_->setFocusPolicy(Qt::NoFocus);
    scroller_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row scrolls whenever it is wider than the window, not only from five
    // devices on: four device tiles and the add tile already need 1028 points.
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller_->horizontalScrollBar()->setStyleSheet(
        "QScrollBar:horizontal{height:6px;background:transparent;}"
        "QScrollBar::handle:horizontal{background:#2F323D;border-radius:3px;min-width:40px;}"
        "QScrollBar::add-line,QScrollBar::sub-line{width:0;}");
    scroller_->setStyleSheet("QScrollArea{background:transparent;} QScrollArea > QWidget > QWidget{background:transparent;}");
    scroller_->setFixedHeight(int(VantryLook::tileHeight) + 8);
    column->addWidget(scroller_);

    layoutArea_ = new QWidget(body_);
    auto* lower = new QVBoxLayout(layoutArea_);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->setSpacing(4);
    layoutRow_ = new VantryLayoutRow(*this, layoutArea_);
    layoutRow_->setFixedHeight(44);
    lower->addWidget(layoutRow_);
    hint_ = new QLabel(layoutArea_);
    hint_->setFont(Kit::font(13, QFont::Medium));
    hint_->setStyleSheet("color:#B4B8C4;");
    hint_->setFixedHeight(18);
    lower->addWidget(hint_);
    column->addWidget(layoutArea_);

    // Keys 0-4 act while this window is the key window.
    for (char k = '0'; k <= '4'; ++k) {
        auto* shortcut = new QShortcut(QKeySequence(QString(QChar(k))), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, k] {
            if (auto key = VantryLook::keyFor(k)) this->key(*key);
        });
    }

    overlay_ = new TipOverlay(*this);
    // The card follows its target as the page scrolls.
    for (QScrollBar* bar : {page_->horizontalScrollBar(), page_->verticalScrollBar()})
        connect(bar, &QScrollBar::valueChanged, this, [this] {
            if (tip_) overlay_->refresh();
        });
    watching_.push_back({&model_->observers, model_->observers.add([this] { refresh(); })});
    if (record_.observers) watching_.push_back({record_.observers, record_.observers->add([this] { refreshRecord(); })});
    watching_.push_back({&model_->program()->observers, model_->program()->observers.add([this] { program_->update(); })});
    watching_.push_back({&model_->tiles()->observers, model_->tiles()->observers.add([this] { pictures(); })});
    // A tile the keyboard comes to scrolls into sight.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        for (QWidget* w = now; w; w = w->parentWidget())
            if (w->parentWidget() == tiles_) return scroller_->ensureWidgetVisible(w, 0, 0);
    });
    refresh();
}

VantryView::~VantryView() {
    for (auto& [observers, token] : watching_) observers->remove(token);
}

void VantryView::refresh() {
    auto& m = *model_;
    const bool lit = m.vantryActive();
    pill_->setText(QString(lit ? "● " : "") + q(VantryLook::pillText(lit)));
    pill_->setFont(Kit::font(13, lit ? QFont::DemiBold : QFont::Medium));
    pill_->setStyleSheet(lit ? "color:#14180F;background:#C6F06A;border-radius:14px;padding:0 12px;"
                             : "color:#B4B8C4;background:#24262F;border-radius:14px;padding:0 12px;");
    program_->refresh();
    tiles_->refresh();
    layoutRow_->refresh();
    hint_->setText(QString::fromStdString(VantryLook::hint(m.autoOn(), m.scene(), m.devices().size())));
    pictures();
    refreshRecord();
    evaluateTips();
    orderTabs();
}

void VantryView::orderTabs() {
    // Spots and tiles come and go with the cameras, each made at the end of
    // the Tab order: put every control back where it reads.
    std::vector<QWidget*> order{tipsButton_, recordButton_, line_->finderButton()};
    for (auto* spot : program_->spots()) order.push_back(spot);
    for (auto* tile : tiles_->tiles())
        for (auto* control : tile->controls()) order.push_back(control);
    for (auto* control : layoutRow_->controls()) order.push_back(control);
    // Tab from the card, which holds the keyboard while it shows, goes to its buttons.
    order.push_back(overlay_);
    for (auto* control : overlay_->controls()) order.push_back(control);
    if (std::equal(order.begin(), order.end(), tabOrder_.begin(), tabOrder_.end())) return;
    tabOrder_.assign(order.begin(), order.end());
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

RecordLook VantryView::recordLook() const {
    if (preview_) return *preview_;
    return record_.look ? record_.look() : RecordLook{};
}

void VantryView::setPreview(std::optional<RecordLook> look) {
    preview_ = std::move(look);
    refreshRecord();
}

void VantryView::refreshRecord() {
    const RecordLook look = recordLook();
    recordButton_->set(look);
    line_->set(look, record_.shownRoot);
    tiles_->refreshMarks(look);
    if (sheet_) sheet_->refresh();
    if (look.busyRecording() != busyRecording_) {
        busyRecording_ = look.busyRecording();
        evaluateTips();
    }
}

void VantryView::openSheet() {
    if (sheet_) return;
    const bool byKeyboard = recordButton_->ringShown();
    // Window-modal: the rest of the window waits while the sheet asks.
    sheet_ = new RecordSheet(
        record_.room,
        [this](RecordChoice choice) {
            closeSheet();
            if (record_.start) record_.start(choice);
        },
        [this] { closeSheet(); }, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet_->open();
    // Asked from the keyboard, the keyboard goes on to the sheet's choice.
    if (byKeyboard) sheet_->row(sheet_->choice())->takeKeyboard();
}

void VantryView::closeSheet() {
    if (!sheet_) return;
    RecordSheet* sheet = sheet_;
    sheet_ = nullptr;
    // The keyboard comes back to the window, to the control it was on, even
    // where no window manager hands it back.
    const QWidget* active = QApplication::activeWindow();
    if (isVisible() && (!active || active == sheet)) activateWindow();
    sheet->hide();
    sheet->deleteLater();  // it may be inside its own key or click
}

void VantryView::pictures() {
    for (auto* tile : tiles_->tiles()) tile->picture()->update();
    program_->update();
    std::set<std::string> withPicture;
    for (const auto& [id, image] : model_->tiles()->images())
        if (image) withPicture.insert(id);
    const int count = int(VantryLook::liveCameraCount(model_->devices(), withPicture));
    if (count != liveCameras_) {
        liveCameras_ = count;
        evaluateTips();
    }
}

void VantryView::edit(const std::function<void(VantryControl&)>& change) {
    change(model_->control());
    model_->apply();
    model_->syncAuto();
}

void VantryView::key(WindowKey key) {
    if (key == WindowKey::uncut) {
        edit([](VantryControl& c) { c.uncut(); });
        return;
    }
    model_->cut(static_cast<int64_t>(key));
}

void VantryView::setTip(std::optional<int> tip) { showTip(tip, false); }

void VantryView::nextTip(bool byKey) {
    const int i = tip_.value_or(0);
    showTip(i + 1 < int(steps().size()) ? std::optional<int>(i + 1) : std::nullopt, byKey);
}

void VantryView::showTip(std::optional<int> tip, bool byKey) {
    if (tip && (*tip < 0 || *tip >= int(steps().size()))) tip.reset();
    QWidget* focused = focusWidget();
    const bool onCard = focused && overlay_->isAncestorOf(focused);
    // The card going with the keyboard on it hands it back to where it was
    // when the card took it ("?" when that opened it), else to "?", which
    // brings the card back; before the card's buttons go (each would be
    // announced). The ring shows there when the keyboard was last used on
    // the card: a key put it away, or its button showed the ring.
    if (!tip && onCard) {
        const auto* button = dynamic_cast<const KeyButton*>(focused);
        const bool keyed = button ? button->ringShown() : byKey;
        QWidget* back = tipsFrom_;
        if (!back || !back->isVisibleTo(this) || !back->isEnabled() || back->focusPolicy() == Qt::NoFocus ||
            overlay_->isAncestorOf(back))
            back = tipsButton_;
        if (auto* control = dynamic_cast<KeyButton*>(back); control && keyed) {
            control->takeKeyboard();
        } else {
            back->setFocus(keyed ? Qt::TabFocusReason : Qt::OtherFocusReason);
        }
    }
    if (tip && !tip_) tipsFrom_ = onCard ? nullptr : focused;
    tip_ = tip;
    // The page scrolls to a step's target as the step shows, and only then:
    // the card follows the page where the user scrolls it afterwards.
    if (tip) revealTip(steps()[size_t(*tip)].id);
    overlay_->refresh();
    // A card that shows takes the keyboard, so a screen reader reads it and
    // Return goes on; a keyboard already on its buttons stays there.
    if (tip && !onCard) overlay_->setFocus(Qt::OtherFocusReason);
}

void VantryView::evaluateTips() {
    auto& defaults = *defaults_;
    TipGate gate{tip_, model_->windowKey(), defaults.boolean(VantryLook::tipsSeenKey).value_or(false), liveCameras_,
                 recordLook().busyRecording()};
    if (!VantryLook::tipGatePasses(gate)) return;
    defaults.setBool(VantryLook::tipsSeenKey, true);
    setTip(0);
}

QWidget* VantryView::tipCard() const { return overlay_; }

QWidget* VantryView::tipWidget(VantryStepID id) const {
    switch (id) {
    case VantryStepID::layout: return layoutRow_;
    case VantryStepID::bigCamera: return scroller_;
    case VantryStepID::preview: return program_;
    case VantryStepID::record:
        // No Record button, nothing to point at: the card shows without a ring.
        return recordButton_->isHidden() ? nullptr : recordButton_;
    }
    return nullptr;
}

QRect VantryView::tipTarget(VantryStepID id) const {
    const QWidget* target = tipWidget(id);
    if (!target) return {};
    // Where it shows now, the page scrolled or not.
    return QRect(target->mapTo(this, QPoint()), target->size());
}

void VantryView::revealTip(VantryStepID id) {
    if (QWidget* target = tipWidget(id)) page_->ensureWidgetVisible(target, 0, 0);
}

void VantryView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn still: parts of the window repaint on their own, and a moving
    // wave would tear between them.
    Waves::backdrop(p, QRectF(rect()), WaveStyle::strip, 520, 200, 0, 0, true);
}

void VantryView::keyPressEvent(QKeyEvent* event) {
    // Escape puts the tips card away, as its Skip does.
    if (event->key() == Qt::Key_Escape && tip_) {
        showTip(std::nullopt, true);
        return;
    }
    QWidget::keyPressEvent(event);
}

void VantryView::resizeEvent(QResizeEvent*) {
    if (tip_) overlay_->refresh();
}

void VantryView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        model_->setWindowKey(isActiveWindow());
        evaluateTips();
    }
    QWidget::changeEvent(event);
}

void VantryView::closeEvent(QCloseEvent* event) {
    // Closing only hides: the window is kept for the life of the process.
    // An open record sheet goes with it, recording nothing.
    closeSheet();
    model_->setWindowKey(false);
    if (model_->windowOpen()) {
        model_->setWindowOpen(false);
        model_->poll();
    }
    event->accept();
    AppPresence::shared().windowClosed();
}

VantryWindowController::VantryWindowController(std::shared_ptr<VantryModel> model, VantryRecordSide record)
    : model_(std::move(model)), record_(std::move(record)) {}

VantryWindowController::~VantryWindowController() { delete window_; }

void VantryWindowController::build() {
    if (window_) return;
    view_ = new VantryView(model_, record_);
    view_->setAttribute(Qt::WA_DeleteOnClose, false);
    // Centred within what the desktop leaves of the screen; on a smaller one
    // as large as it allows, its parts scrolling past their least size.
    ScreenFit::open(view_, {{int(VantryLook::width), int(VantryLook::height)},
                            {int(VantryLook::minWidth), int(VantryLook::minHeight)}});
    window_ = view_;
}

void VantryWindowController::opened() {
    if (model_->windowOpen()) return;
    model_->setWindowOpen(true);
    model_->poll();
}

void VantryWindowController::popUp() {
    build();
    AppPresence::shared().becomeRegular();
    window_->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window_->show();
    window_->raise();
    window_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    opened();
}

void VantryWindowController::show() {
    build();
    AppPresence::shared().becomeRegular();
    bringWindowForward(window_);
    opened();
}

}  // namespace mirola
