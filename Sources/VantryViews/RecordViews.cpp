/*
 * Draws and drives the recording controls, and asks the desktop over D-Bus to show a file. The bar
 * button, the result line and the tile mark are each fed through set(), which stores what
 * RecordWords makes of the state and then fixes size, text or visibility; painting works from what
 * was stored. The sheet keeps its answer in choice_, and clicks and arrow keys both change it
 * through choose(). Results leave through the callbacks given at construction, which may be empty
 * and are tested before each call. Widths are measured with the same fonts and gaps the painting
 * uses, so the two must change together.
 */
#include "Sources/VantryViews/RecordViews.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "Platform/Log/Log.h"
#include "Sources/AppCore/HeadlessUi.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/VantryViews/VantryParts.h"

namespace mirola {

namespace {

constexpr Swatch tileFill{0x24262F}, recordDot{0xF0605D};
const QColor sheetGround(22, 24, 31);

// A string_view need not end in a zero byte, so its length goes along with the pointer.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QFont capsuleFont() { return Kit::font(13, QFont::DemiBold); }

// Digits of equal width: each digit sits centred in a cell as wide as the
// widest digit.
double digitCell(const QFontMetricsF& m) {
    double w = 0;
    for (char c = '0'; c <= '9'; ++c) w = std::max(w, m.horizontalAdvance(QChar(c)));
    return w;
}

// Uses the same cell rule as drawTabular, so a button sized by this fits what is drawn: "12:05"
// measures four digit cells plus the colon's own width. The sum stays the same while digits change
// and moves when a character is added or dropped.
double tabularWidth(const QFont& font, const QString& text) {
    const QFontMetricsF m(font);
    const double cell = digitCell(m);
    double w = 0;
    for (QChar c : text) w += c.isDigit() ? cell : m.horizontalAdvance(c);
    return w;
}

// Draws from `x` rightwards in the painter's current font and pen, so the caller sets both first.
// Each character is centred in its own cell, which keeps the later ones still when a narrow digit
// replaces a wide one.
void drawTabular(QPainter& p, double x, const QRectF& row, const QString& text) {
    const QFontMetricsF m(p.font());
    const double cell = digitCell(m);
    for (QChar c : text) {
        const double w = c.isDigit() ? cell : m.horizontalAdvance(c);
        p.drawText(QRectF(x, row.y(), w, row.height()), Qt::AlignCenter, QString(c));
        x += w;
    }
}

double textWidth(const QFont& font, std::string_view text) { return QFontMetricsF(font).horizontalAdvance(q(text)); }

// 8 points across, the width the layout sums set aside for it. The painter is left without a pen,
// so a caller has to set one again before drawing text.
void dot(QPainter& p, QPointF centre) {
    p.setPen(Qt::NoPen);
    p.setBrush(recordDot.resolve());
    p.drawEllipse(centre, 4, 4);
}

}  // namespace

// A radius of half the height turns the ends into half circles. The pen stays off afterwards,
// which is why callers set the text colour after this call.
void recordCapsule(QPainter& p, const QRectF& rect, Swatch fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill.resolve());
    p.drawRoundedRect(rect, rect.height() / 2, rect.height() / 2);
}

// ---- bar button

RecordBarButton::RecordBarButton(std::function<void()> record, std::function<void()> stop, QWidget* parent)
    : KeyButton(parent), record_(std::move(record)), stop_(std::move(stop)),
      wall_([] { return std::chrono::system_clock::now(); }) {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    timer_ = new QTimer(this);
    // Single shot because tick() works out a fresh delay from the wall clock each time. A late
    // tick is then made up by the next one instead of adding to a growing error.
    timer_->setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent, some 50 ms in a second, enough to
    // make the seconds step unevenly.
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    // What a click does is decided when it happens, from shows_, so one connection serves both
    // actions and a click in the other states does nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (shows_ == RecordWords::Bar::stop && stop_) stop_();
        else if (shows_ == RecordWords::Bar::record && record_) record_();
    });
    // Matches the initial Bar::nothing; set() brings the button up once there is something to
    // show.
    hide();
}

// Takes over a new look. The order matters: the state is stored first, then the clock text is
// cleared or filled, and the size is measured last because sizeHint() reads both.
void RecordBarButton::set(const RecordLook& look) {
    using Bar = RecordWords::Bar;
    const Bar shows = RecordWords::bar(look);
    // Compared before the old values are overwritten. A different start time counts too, so a new
    // take that follows while Stop is still showing restarts the clock, whereas the same look set
    // again leaves the running timer alone.
    const bool restart = shows != shows_ || (shows == Bar::stop && look.state.since != since_);
    shows_ = shows;
    since_ = look.state.since;
    switch (shows_) {
    case Bar::nothing: setAccessibleName({}); setToolTip({}); break;
    case Bar::saving: setAccessibleName(q(RecordWords::savingLabel)); setToolTip({}); break;
    case Bar::stop: setAccessibleName(q(RecordWords::stopLabel)); setToolTip(q(RecordWords::stopHelp)); break;
    case Bar::record: setAccessibleName(q(RecordWords::record)); setToolTip(q(RecordWords::recordHelp)); break;
    }
    // "Saving…" is a notice, not a button.
    setEnabled(shows_ == Bar::stop || shows_ == Bar::record);
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Away from Stop the clock text goes as well as the timer, which keeps clockText() empty
    // unless a take records.
    if (shows_ != Bar::stop) {
        timer_->stop();
        clock_.clear();
    } else if (restart) {
        // Fills clock_ at once, so the width taken below already includes it, and arms the timer
        // for the next second.
        tick();
    }
    setFixedSize(sizeHint());
    setVisible(shows_ != Bar::nothing);
    update();
}

// Writes the clock text and arms the timer for the next change. Runs once from set() and after
// that from its own timer, until set() stops it.
void RecordBarButton::tick() {
    // The clock steps on each whole second counted from the take's start.
    const double elapsed = std::chrono::duration<double>(wall_() - since_).count();
    clock_ = q(RecordWords::clock(elapsed));
    // At 12.25 seconds elapsed the next step is 13, 750 ms away, and the timer gets 751: the extra
    // millisecond lands it just past the boundary, so the clock does not read the old second
    // again. With a start still in the future the next step is 0, the start itself.
    const double next = elapsed < 0 ? 0 : std::floor(elapsed) + 1;
    const int ms = int(std::ceil((next - elapsed) * 1000)) + 1;
    // From a whole second the wait is 1000 + 1 ms, hence the upper bound. If the wall clock is
    // three seconds before the start, the 3001 ms wait is cut to 1001 and the time is looked at
    // again then.
    timer_->start(std::clamp(ms, 1, 1001));
    // Equal digit cells keep the width steady from second to second, so the button is resized just
    // when the text really needs another width, such as after gaining a digit.
    if (size() != sizeHint()) setFixedSize(sizeHint());
    update();
}

// The width of what shows_ calls for plus 16 points at each end, rounded up so text is not cut.
// Bar::nothing has no width but keeps the height of 32.
QSize RecordBarButton::sizeHint() const {
    using Bar = RecordWords::Bar;
    const QFont font = capsuleFont();
    double content = 0;
    switch (shows_) {
    case Bar::nothing: return {0, 32};
    case Bar::saving: content = textWidth(font, RecordWords::saving); break;
    case Bar::record: content = textWidth(font, RecordWords::record); break;
    case Bar::stop:
        // Dot, gap, word, gap, clock. With a word 30 wide and a clock 40 wide that is 8 + 8 + 30 +
        // 8 + 40 = 94, and the button becomes 126 wide. paintEvent() steps through the same
        // figures.
        content = 8 + 8 + textWidth(font, RecordWords::stop) + 8 + tabularWidth(font, clock_);
        break;
    }
    return {int(std::ceil(content + 32)), 32};
}

void RecordBarButton::paintEvent(QPaintEvent*) {
    using Bar = RecordWords::Bar;
    if (shows_ == Bar::nothing) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    Kit::pressable(p, r, Kit::lift(isEnabled(), underMouse(), isDown()), [&](QPainter& p) {
        recordCapsule(p, r, shows_ == Bar::record ? Theme::lime : tileFill);
        const QFont font = capsuleFont();
        p.setFont(font);
        const QRectF inner = r.adjusted(16, 0, -16, 0);
        switch (shows_) {
        case Bar::nothing: break;
        case Bar::saving:
            p.setPen(Theme::muted.resolve());
            p.drawText(inner, Qt::AlignCenter, q(RecordWords::saving));
            break;
        case Bar::record:
            p.setPen(Theme::onLime.resolve());
            p.drawText(inner, Qt::AlignCenter, q(RecordWords::record));
            break;
        case Bar::stop: {
            // Centred 4 points in, the dot covers the first 8; the gap of 8 after it puts the word
            // at 16, as sizeHint() counted.
            dot(p, QPointF(inner.x() + 4, r.center().y()));
            double x = inner.x() + 16;
            const double stopW = textWidth(font, RecordWords::stop);
            p.setPen(Theme::paper.resolve());
            p.drawText(QRectF(x, 0, stopW, r.height()), Qt::AlignCenter, q(RecordWords::stop));
            x += stopW + 8;
            p.setPen(Theme::muted.resolve());
            // Measures with the painter's font, which is the capsule font set above and the one
            // sizeHint() used for the clock.
            drawTabular(p, x, r, clock_);
            break;
        }
        }
    });
}

// ---- result line

RecordLine::RecordLine(Reveal reveal, QWidget* parent) : QWidget(parent), reveal_(std::move(reveal)) {
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    text_ = new QLabel(this);
    text_->setFont(Kit::font(13, QFont::Medium));
    text_->setStyleSheet("color:#F1F2EE;");
    row->addWidget(text_);
    const QFont font = Kit::font(13, QFont::Medium);
    const QString label = q(RecordWords::showInFileManager());
    // 12 points of padding at each end of the label. The closure holds its own copies of label and
    // font because it goes on painting long after this constructor has returned.
    finder_ = new PaintButton(QSize(int(std::ceil(QFontMetricsF(font).horizontalAdvance(label))) + 24, 24),
                              [label, font](QPainter& p, const QRectF& r) {
                                  recordCapsule(p, r, tileFill);
                                  p.setFont(font);
                                  p.setPen(Theme::lime.resolve());
                                  p.drawText(r, Qt::AlignCenter, label);
                              },
                              this);
    finder_->setAccessibleName(label);
    // The folder is read at the click, so the button reveals what the latest set() stored rather
    // than what was there when it was built.
    connect(finder_, &QAbstractButton::clicked, this, [this] {
        if (folder_ && reveal_) reveal_(*folder_);
    });
    row->addWidget(finder_);
    row->addStretch(1);
    hide();
}

// Without a line the whole widget hides and its text and folder are cleared. A line that has
// nothing to reveal keeps its text and hides just the button.
void RecordLine::set(const RecordLook& look, const std::string& shownRoot) {
    const auto line = RecordWords::line(look, shownRoot);
    folder_ = line ? line->reveal : std::nullopt;
    text_->setText(line ? QString::fromStdString(line->text) : QString());
    finder_->setVisible(folder_.has_value());
    setVisible(line.has_value());
}

QString RecordLine::text() const { return text_->text(); }

// ---- tile mark

TileMarkView::TileMarkView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void TileMarkView::set(TileMark mark) {
    // Visibility is compared along with the mark. isVisible() is also false while a parent is
    // hidden, so the same mark set then runs through the steps below again, with the same outcome.
    if (mark == mark_ && isVisible() == (mark != TileMark::none)) return;
    mark_ = mark;
    const QString text = q(RecordWords::markText(mark));
    setAccessibleName(text);
    // The recording mark adds its dot and a gap of 6. For a word 30 wide the content is 44 and the
    // widget 76 wide; without the dot they are 30 and 62. The height is 34 either way.
    const double content = textWidth(Kit::font(12, QFont::DemiBold), RecordWords::markText(mark)) +
                           (mark == TileMark::rec ? 8 + 6 : 0);
    // The capsule, 10 points of padding at each end, 22 high, then 6 all round.
    setFixedSize(int(std::ceil(content + 20 + 12)), 22 + 12);
    setVisible(mark != TileMark::none);
    update();
}

void TileMarkView::paintEvent(QPaintEvent*) {
    if (mark_ == TileMark::none) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Takes the outer 6 points off again, which leaves the 22-high capsule that set() allowed for.
    const QRectF capsule = QRectF(rect()).adjusted(6, 6, -6, -6);
    p.setPen(Qt::NoPen);
    QColor fill(22, 24, 31);
    // Slightly see-through, so the tile's picture still shows behind the capsule.
    fill.setAlphaF(0.78f);
    p.setBrush(fill);
    p.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    double x = capsule.x() + 10;
    if (mark_ == TileMark::rec) {
        dot(p, QPointF(x + 4, capsule.center().y()));
        x += 8 + 6;
    }
    p.setFont(Kit::font(12, QFont::DemiBold));
    p.setPen((RecordWords::markInLime(mark_) ? Theme::lime : Theme::paper).resolve());
    // The text gets what is left between x and the 10 points of padding at the right end, whether
    // or not a dot has moved x.
    p.drawText(QRectF(x, capsule.y(), capsule.right() - 10 - x, capsule.height()), Qt::AlignLeft | Qt::AlignVCenter,
               q(RecordWords::markText(mark_)));
}

// ---- record sheet

namespace {

// One radio-style row of the sheet. A click does not check it, because KeyButton leaves
// nextCheckState() empty; the sheet answers the clicked signal with choose(), which calls select()
// on each row and so keeps exactly the matching one checked.
class ChoiceRow final : public KeyButton {
public:
    ChoiceRow(RecordChoice choice, QWidget* parent) : KeyButton(parent, Kind::choice), choice_(choice) {
        setFixedHeight(44);
        // The same corner radius as the fill painted below, so the focus ring follows the row's
        // shape.
        setRing(12);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setAccessibleName(q(RecordWords::choiceText(choice)));
    }
    RecordChoice choice() const { return choice_; }
    void select(bool on) {
        setChecked(on);
        update();
    }

protected:
    // The base runs first for two reasons: its click has to store the choice before the sheet's
    // go() reads it, and it accepts the event, which would undo an earlier ignore(). Once ignored,
    // the key is passed by Qt to the parent sheet. Space stays accepted, so it picks without
    // recording.
    void keyPressEvent(QKeyEvent* event) override {
        KeyButton::keyPressEvent(event);
        // Return picks this choice, then goes on to the sheet, where it records.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->ignore();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        Kit::pressable(p, r, Kit::lift(isEnabled(), underMouse(), isDown()), [&](QPainter& p) {
            const bool on = isChecked();
            p.fillPath(Kit::roundedRect(r, 12), tileFill.resolve());
            if (on) {
                p.setPen(QPen(Theme::lime.resolve(), 2));
                p.setBrush(Qt::NoBrush);
                // A 2-point pen is centred on its path, so the path sits 1 point inside the row to
                // keep the outline from being clipped, and its radius drops from 12 to 11 to
                // match.
                p.drawPath(Kit::roundedRect(r.adjusted(1, 1, -1, -1), 11));
            }
            const QRectF radio(12, (r.height() - 20) / 2, 20, 20);
            p.setPen(QPen((on ? Theme::lime : Theme::muted).resolve(), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(radio.adjusted(1, 1, -1, -1));
            if (on) {
                p.setPen(Qt::NoPen);
                p.setBrush(Theme::lime.resolve());
                // Four points in on each side leaves a filled dot 12 across inside the 20-point
                // radio circle.
                p.drawEllipse(radio.adjusted(4, 4, -4, -4));
            }
            p.setPen(Theme::paper.resolve());
            p.setFont(Kit::font(15, QFont::DemiBold));
            // The text begins at 12 + 20 + 12 = 44 points: margin, radio circle, gap.
            p.drawText(r.adjusted(radio.right() + 12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                       q(RecordWords::choiceText(choice_)));
        });
    }

private:
    RecordChoice choice_;
};

// A capsule with 16 points of padding at each end, like the bar button's. The parent owns the
// button, and the closure keeps copies of what it draws with since it outlives this call.
PaintButton* sheetButton(std::string_view text, Swatch fill, Swatch ink, QWidget* parent) {
    const QFont font = capsuleFont();
    const QString label = q(text);
    auto* b = new PaintButton(QSize(int(std::ceil(textWidth(font, text))) + 32, 32),
                              [label, font, fill, ink](QPainter& p, const QRectF& r) {
                                  recordCapsule(p, r, fill);
                                  p.setFont(font);
                                  p.setPen(ink.resolve());
                                  p.drawText(r, Qt::AlignCenter, label);
                              },
                              parent);
    b->setAccessibleName(label);
    return b;
}

}  // namespace

RecordSheet::RecordSheet(Room room, std::function<void(RecordChoice)> record, std::function<void()> cancel,
                         QWidget* parent)
    : QDialog(parent), room_(std::move(room)), recordAction_(std::move(record)), cancelAction_(std::move(cancel)) {
    setWindowModality(Qt::WindowModal);
    // The desktop shows the sheet as a dialog of its own: it goes by its question.
    setWindowTitle(q(RecordWords::sheetTitle));
    setFixedSize(380, 320);
    setAutoFillBackground(false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    heading_ = new HeadingLabel(q(RecordWords::sheetTitle), this);
    heading_->setFont(Kit::font(20, QFont::DemiBold));
    heading_->setStyleSheet("color:#F1F2EE;");
    column->addWidget(heading_);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    // Rows are stored in the order they are laid out, which is what lets step() treat a
    // neighbouring index as the row above or below.
    for (RecordChoice c : RecordWords::choices) {
        auto* row = new ChoiceRow(c, this);
        connect(row, &QAbstractButton::clicked, this, [this, c] { choose(c); });
        rows->addWidget(row);
        rows_.push_back(row);
    }
    column->addLayout(rows);
    warning_ = new QLabel(this);
    warning_->setFont(Kit::font(13, QFont::Medium));
    warning_->setStyleSheet("color:#C6F06A;");
    warning_->setWordWrap(true);
    column->addWidget(warning_);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = sheetButton(RecordWords::cancel, tileFill, Theme::paper, this);
    // Goes through reject(), so the button and Escape end the same way, cancel callback included.
    connect(cancel_, &QAbstractButton::clicked, this, [this] { reject(); });
    buttons->addWidget(cancel_);
    record_ = sheetButton(RecordWords::record, Theme::lime, Theme::onLime, this);
    connect(record_, &QAbstractButton::clicked, this, [this] { go(); });
    buttons->addWidget(record_);
    column->addLayout(buttons);
    // Has to come last: it checks the matching row and writes the warning, so the rows and the
    // label must exist by now.
    choose(preselectedChoice);
}

// The one place where choice_ changes after construction. It brings the rows' checked states and
// the disk warning in line with it.
void RecordSheet::choose(RecordChoice choice) {
    choice_ = choice;
    for (auto* row : rows_) {
        // The constructor puts nothing but ChoiceRow objects into rows_, and the cast relies on
        // that. The header stores them as KeyButton because ChoiceRow is local to this source
        // file.
        auto* r = static_cast<ChoiceRow*>(row);
        r->select(r->choice() == choice);
    }
    refresh();
}

// Returns null when no row offers the choice.
KeyButton* RecordSheet::row(RecordChoice choice) const {
    for (auto* row : rows_)
        if (static_cast<ChoiceRow*>(row)->choice() == choice) return row;
    return nullptr;
}

void RecordSheet::refresh() {
    // Without a room callback the largest number stands for a disk with no limit.
    const auto warning = RecordWords::roomWarning(room_ ? room_(choice_) : INT64_MAX);
    warning_->setText(warning ? QString::fromStdString(*warning) : QString());
    warning_->setVisible(warning.has_value());
}

// The choice is copied and the sheet closed before the action runs, so code that reacts to the
// closing cannot change what gets recorded. This way out does not pass through reject(), so the
// cancel callback stays silent.
void RecordSheet::go() {
    const RecordChoice choice = choice_;
    QDialog::accept();
    if (recordAction_) recordAction_(choice);
}

// Also reached when the window is closed, since QDialog's close handling calls reject(). The sheet
// is already hidden when the callback runs.
void RecordSheet::reject() {
    QDialog::reject();
    if (cancelAction_) cancelAction_();
}

// Picks the new row as well as moving to it. On the first row a step of -1 gives index -1, which
// is clamped to 0: that row is clicked again and the key still counts as handled.
bool RecordSheet::step(int by) {
    const auto at = std::find(rows_.begin(), rows_.end(), focusWidget());
    if (at == rows_.end()) return false;
    // The ends stay where they are.
    const auto to = std::clamp<std::ptrdiff_t>(at - rows_.begin() + by, 0, std::ssize(rows_) - 1);
    KeyButton* row = rows_[size_t(to)];
    // The click runs choose() through the signal connected in the constructor.
    row->click();
    // A Tab reason marks this as a keyboard move, and the row's focusInEvent() passes the reason
    // on to its ring.
    row->setFocus(by < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
}

// Gets the keys that the focused child ignored. Arrows arrive here because KeyButton turns them
// down, and Return from a choice row because the row passes it on; on Cancel or Record the button
// accepts Return itself, so go() does not run from here.
void RecordSheet::keyPressEvent(QKeyEvent* event) {
    // Enter on the number pad carries KeypadModifier, so that one is let through as well.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: go(); return;
        case Qt::Key_Up:
        case Qt::Key_Left:
            // With the focus on something other than a choice, step() returns false and the arrow
            // goes on to QDialog.
            if (step(-1)) return;
            break;
        case Qt::Key_Down:
        case Qt::Key_Right:
            if (step(1)) return;
            break;
        default: break;
        }
    }
    QDialog::keyPressEvent(event);  // Escape rejects
}

void RecordSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), sheetGround);
}

void RecordSheet::showEvent(QShowEvent* event) {
    // Free space may have changed since the sheet was built or last shown, so the warning is
    // worked out anew before it appears.
    refresh();
    QDialog::showEvent(event);
}

// ---- Show in the file manager

void revealInFileManager(const std::filesystem::path& item) { revealInFileManager(item, {}, openWithDesktop); }

void revealInFileManager(const std::filesystem::path& item, const QString& busAddress,
                         std::function<bool(std::string_view)> open) {
    // A trailing slash leaves a path without a file name, and its parent is then the item itself:
    // "/takes/./one/" becomes "/takes/one/", then "/takes/one". Without this step the folder below
    // would come out as "/takes/one" instead of "/takes".
    std::filesystem::path clean = item.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    // The file manager interface takes URIs, not paths, so characters such as spaces are
    // percent-encoded.
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(clean.string())).toString(QUrl::FullyEncoded);
    const std::string folder =
        QUrl::fromLocalFile(QString::fromStdString(clean.parent_path().string())).toString(QUrl::FullyEncoded).toStdString();
    // The opener waits for xdg-open, which may run the file manager in the
    // foreground: off the main thread.
    auto fallback = [open = std::move(open), folder] { std::thread([open, folder] { open(folder); }).detach(); };
    // The connection name is built from the address, so asking again for the same address gets the
    // existing connection back.
    QDBusConnection bus = busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                               : QDBusConnection::connectToBus(busAddress, "mirola-reveal:" + busAddress);
    if (!bus.isConnected()) {
        log::info("Mirola: no session bus to show " + clean.string() + "; opening its folder");
        fallback();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{uri} << QString();
    // The call does not block. If no reply comes within 5000 ms, the watcher finishes with an
    // error, which leads to the folder being opened instead.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The closure holds copies of the fallback and the path because it runs from the event loop,
    // after this function has returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, fallback, shown = clean.string()] {
                         if (watcher->isError()) {
                             log::info("Mirola: no file manager showed " + shown + " (" +
                                       watcher->error().name().toStdString() + "); opening its folder");
                             fallback();
                         }
                         // Deleted later rather than here, as this code runs inside the watcher's
                         // own signal.
                         watcher->deleteLater();
                     });
}

}  // namespace mirola
