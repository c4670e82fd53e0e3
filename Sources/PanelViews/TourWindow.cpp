/*
 * Paints the tour's cards and drives them from one TourModel that the controller and the view
 * share. A button or key changes the model, the model tells its observers, and the view lays
 * itself out again and repaints. Painting uses the rectangles and text heights that relayout left,
 * so relayout has to run first. The view paints the buttons itself, while HitArea children on the
 * same rectangles take the presses and carry the names. Finishing goes back to the controller,
 * which closes the window and stores the seen flag.
 */
#include "Sources/PanelViews/TourWindow.h"

#include <cmath>

#include <QKeyEvent>
#include <QPainter>

#include "Platform/Defaults/Defaults.h"
#include "Sources/PanelViews/AppPresence.h"
#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/KeptWindow.h"
#include "Sources/PanelViews/Marks.h"

namespace mirola {

namespace {
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

constexpr double side = 24, top = 12, headerHeight = 44, pillHeight = 44;
constexpr double cardPadV = 28, cardPadH = 24, cardSpacing = 20, picture = 96, dot = 8;
constexpr double bodyWidth = 400;

QFont titleFont() { return Kit::font(26, QFont::DemiBold); }
QFont bodyFont() { return Kit::font(16, QFont::Medium); }

// The pill's ideal width: its word and 24 on each side (rounded up, so the
// pill's whole-pixel eliding never cuts the word).
double pillWidth(std::string_view text) {
    // An advance of 40.3 becomes 41, then 2 spare and 24 a side make 91.
    return std::ceil(QFontMetricsF(Kit::font(15, QFont::DemiBold)).horizontalAdvance(q(text))) + 2 + 48;
}

Swatch tint(TourCardID id) {
    switch (id) {
        case TourCardID::vantry: return Theme::lilac;
        case TourCardID::computerConnect: return Theme::jade;
        // Covers the record card too, and a card added without a colour of its own.
        default: return Theme::lime;
    }
}

// The card's symbol in a 44-point box: a record button, a screen split in
// four, a scanning frame with a code, or a phone sending both ways.
void symbol(QPainter& p, TourCardID id, QPointF c) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Theme::onLime.resolve(), 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (id) {
        case TourCardID::record:
            p.drawEllipse(c, 19, 19);
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::onLime.resolve());
            p.drawEllipse(c, 10, 10);
            break;
        case TourCardID::vantry: {
            const QRectF r(c.x() - 20, c.y() - 16, 40, 32);
            p.drawPath(Kit::roundedRect(r, 5));
            p.drawLine(QPointF(c.x(), r.top()), QPointF(c.x(), r.bottom()));
            p.drawLine(QPointF(r.left(), c.y()), QPointF(r.right(), c.y()));
            break;
        }
        case TourCardID::computerConnect: {
            const double e = 20, arm = 9;
            for (int sx : {-1, 1})
                for (int sy : {-1, 1}) {
                    // The signs pick a corner and turn its arms inward: for -1, -1 it lies 20 left
                    // of and 20 above the centre, and the arms run 9 right and 9 down.
                    const QPointF corner(c.x() + sx * e, c.y() + sy * e);
                    p.drawLine(corner, corner - QPointF(sx * arm, 0));
                    p.drawLine(corner, corner - QPointF(0, sy * arm));
                }
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::onLime.resolve());
            // Three 6-point squares cover -9 to -3 or 3 to 9 on each axis; the fourth quarter,
            // lower right, is left to the two small ones.
            for (auto [dx, dy] : {std::pair{-9.0, -9.0}, {3.0, -9.0}, {-9.0, 3.0}}) p.drawRect(QRectF(c.x() + dx, c.y() + dy, 6, 6));
            p.drawRect(QRectF(c.x() + 4, c.y() + 4, 3, 3));
            p.drawRect(QRectF(c.x() + 8, c.y() + 8, 3, 3));
            break;
        }
        default: {
            const QRectF phone(c.x() - 8, c.y() - 16, 16, 32);
            p.drawPath(Kit::roundedRect(phone, 4));
            p.drawLine(QPointF(c.x() - 2.5, phone.top() + 4), QPointF(c.x() + 2.5, phone.top() + 4));
            for (double r : {13.0, 20.0}) {
                const QRectF arc(c.x() - r, c.y() - r, 2 * r, 2 * r);
                // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock: 150
                // to 210 degrees is the left side, -30 to 30 the right.
                p.drawArc(arc, 150 * 16, 60 * 16);
                p.drawArc(arc, -30 * 16, 60 * 16);
            }
            break;
        }
    }
    p.restore();
}
}  // namespace

TourView::TourView(TourModel& model, std::function<void()> finish, QWidget* parent)
    : QWidget(parent), model_(model), finish_(std::move(finish)), reduceMotion_(reduceMotionWanted()) {
    setFixedSize(TourLook::width, TourLook::height);
    // Qt clears nothing behind an opaque widget, so paintEvent has to cover every pixel; the
    // backdrop over the full rect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The view holds the keyboard (Return presses Next) until Tab takes it
    // to a button; it is no stop of the Tab order itself.
    setFocusPolicy(Qt::ClickFocus);
    // Made in reading order, which is the order Tab follows and assistive
    // tools read.
    hits_["skip"] = new HitArea(this, [this] {
        if (finish_) finish_();
    });
    cardElement_ = new QWidget(this);
    // The view paints the card and its dots; these widgets only carry names and places for
    // assistive tools, so the mouse passes through them.
    cardElement_->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_ = new ReadArea(cardElement_, QAccessible::Heading);
    dots_ = new QWidget(cardElement_);
    dots_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hits_["back"] = new HitArea(this, [this] { model_.back(); });
    hits_["next"] = new HitArea(this, [this] { primary(); });
    // Added after the buttons, card and title exist, since relayout uses them all; the token takes
    // the observer out again in the destructor.
    token_ = model_.changes().add([this] {
        relayout();
        update();
    });
    connect(&waves_, &QTimer::timeout, this, [this] { update(); });
    relayout();
}

void TourView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // 50 ms is 20 frames a second. No timer is needed when reduce motion or a fixed time holds the
    // waves still.
    if (!reduceMotion_ && !fixedTime_) waves_.start(50);
}

void TourView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    waves_.stop();
}

// The observer captured this view, and the model can outlive it.
TourView::~TourView() { model_.changes().remove(token_); }

HitArea* TourView::control(const QString& name) const {
    // Names are matched as relayout last set them, so the same button answers to TourWords::next
    // on one card and TourWords::done on the last; hidden ones are passed over.
    for (const auto& [key, hit] : hits_)
        if (hit->accessibleName() == name && hit->isVisible()) return hit;
    return nullptr;
}

QString TourView::dotsLabel() const { return dots_->accessibleName(); }

void TourView::setFixedTime(std::optional<double> t) {
    fixedTime_ = t;
    if (t) waves_.stop();
    update();
}

// Shared by the Next button and the Return key, so both finish on the last card instead of
// stepping past it.
void TourView::primary() {
    if (model_.isLast()) {
        if (finish_) finish_();
    } else {
        model_.next();
    }
}

void TourView::keyPressEvent(QKeyEvent* event) {
    // Next (or Done) is the default button: Return presses it unless the
    // keyboard is on another button, which then takes the key itself.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        primary();
        return;
    }
    // Escape closes the tour, as Skip and the title bar's close button do.
    if (event->key() == Qt::Key_Escape) {
        if (finish_) finish_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TourView::relayout() {
    const TourCard& card = model_.card();
    // 560 less 24 outside and 24 inside on each side leaves 464 for the title; the body then wraps
    // at 400.
    const double inner = TourLook::width - 2 * side - 2 * cardPadH;
    // The height of 1e6 puts no limit on the wrapped text, so the box measures its true height.
    // Font, width and flags must match those in paintEvent, or the text is cut or misplaced.
    titleHeight_ = QFontMetricsF(titleFont())
                       .boundingRect(QRectF(0, 0, inner, 1e6), Qt::AlignHCenter | Qt::TextWordWrap, q(card.title))
                       .height();
    bodyHeight_ = QFontMetricsF(bodyFont())
                      .boundingRect(QRectF(0, 0, std::min(bodyWidth, inner), 1e6), Qt::AlignHCenter | Qt::TextWordWrap,
                                    q(card.body))
                      .height();
    const double cardTop = top + headerHeight;
    // The fixed parts add up to 220, so text heights of 31 and 44 would give a card of 295, from y
    // 56 to 351, and put the buttons at 367.
    const double cardHeight = cardPadV + picture + cardSpacing + titleHeight_ + cardSpacing + bodyHeight_ + cardSpacing +
                              dot + cardPadV;
    card_ = QRectF(side, cardTop, TourLook::width - 2 * side, cardHeight);

    const double skipW = pillWidth(TourWords::skip);
    skip_ = QRectF(TourLook::width - side - 8 - skipW, top, skipW, pillHeight);
    const double buttonsTop = card_.bottom() + 16;
    back_ = QRectF(side, buttonsTop, pillWidth(TourWords::back), pillHeight);
    // The right edge stays 24 from the window's, so a shorter or longer word moves the left edge
    // only.
    const std::string_view nextWord = model_.isLast() ? TourWords::done : TourWords::next;
    const double nextW = pillWidth(nextWord);
    next_ = QRectF(TourLook::width - side - nextW, buttonsTop, nextW, pillHeight);

    if (model_.isLast()) hits_["skip"]->hide();
    else hits_["skip"]->set(skip_, q(TourWords::skip));
    // On the first card Back is there but invisible and cannot be pressed.
    hits_["back"]->set(back_, q(TourWords::back), {}, !model_.isFirst());
    if (model_.isFirst()) hits_["back"]->hide();
    hits_["next"]->set(next_, q(nextWord));

    // While the view holds the keyboard, assistive tools read it as the card
    // it shows, and hear of each new card.
    setAccessibleName(q(card.title));
    setAccessibleDescription(q(card.body));
    cardElement_->setGeometry(card_.toAlignedRect());
    cardElement_->setAccessibleName(q(card.title));
    cardElement_->setAccessibleDescription(q(card.body));
    // Four cards make 4 dots of 8 and 3 gaps of 8, 56 wide. These places count from the card's
    // corner, as dots_ and title_ are children of cardElement_.
    const double dotsW = double(model_.cards().size()) * dot + double(model_.cards().size() - 1) * 8;
    dots_->setGeometry(QRectF((card_.width() - dotsW) / 2, card_.height() - cardPadV - dot, dotsW, dot).toAlignedRect());
    dots_->setAccessibleName(QString::fromStdString(model_.dotsLabel()));
    title_->set(QRectF(cardPadH, cardPadV + picture + cardSpacing, card_.width() - 2 * cardPadH, titleHeight_), q(card.title));
}

void TourView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all = rect();
    Waves::backdrop(p, all, WaveStyle::pool, 574, 200, 36, fixedTime_ ? *fixedTime_ : animationTime(),
                    reduceMotion_);

    Wordmark::draw(p, side + 8, top + headerHeight / 2);
    auto pill = [&](const char* key, const QRectF& rect, Kit::Pill kind, std::string_view words) {
        Kit::pressable(p, rect, hits_.at(key)->lift(), [&](QPainter& p) { Kit::pill(p, rect, kind, q(words)); });
    };
    if (!model_.isLast()) pill("skip", skip_, Kit::Pill::quiet, TourWords::skip);

    Kit::tideCard(p, card_, 24, Theme::card, true);
    const TourCard& card = model_.card();
    // From here y walks down the card by the same sums as relayout: picture, title, body, dots.
    double y = card_.top() + cardPadV;
    const QPointF centre(card_.center().x(), y + picture / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(tint(card.id).resolve());
    p.drawEllipse(centre, picture / 2, picture / 2);
    symbol(p, card.id, centre);
    y += picture + cardSpacing;

    const double inner = card_.width() - 2 * cardPadH;
    p.setPen(Theme::paper.resolve());
    p.setFont(titleFont());
    p.drawText(QRectF(card_.left() + cardPadH, y, inner, titleHeight_), Qt::AlignHCenter | Qt::TextWordWrap, q(card.title));
    y += titleHeight_ + cardSpacing;
    const double bw = std::min(bodyWidth, inner);
    p.setPen(Theme::muted.resolve());
    p.setFont(bodyFont());
    p.drawText(QRectF(card_.center().x() - bw / 2, y, bw, bodyHeight_), Qt::AlignHCenter | Qt::TextWordWrap, q(card.body));
    y += bodyHeight_ + cardSpacing;

    const int count = int(model_.cards().size());
    const double dotsW = count * dot + (count - 1) * 8;
    double x = card_.center().x() - dotsW / 2;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i, x += dot + 8) {
        p.setBrush((i == model_.index() ? Theme::lime : Theme::raised).resolve());
        p.drawEllipse(QRectF(x, y, dot, dot));
    }

    if (!model_.isFirst()) pill("back", back_, Kit::Pill::quiet, TourWords::back);
    pill("next", next_, Kit::Pill::primary, model_.isLast() ? TourWords::done : TourWords::next);
}

TourWindowController::TourWindowController(std::function<void()> closed, Defaults* defaults)
    : closed_(std::move(closed)), defaults_(defaults ? *defaults : Defaults::standard()) {}

// The body runs before the members go, so a view deleted along with the window still finds model_
// to leave.
TourWindowController::~TourWindowController() { delete window_; }

void TourWindowController::build() {
    if (window_) return;
    auto* window = new KeptWindow(q(TourWords::settingsRow), [this] { windowWillClose(); }, KeptWindow::Frame::closeOnly);
    view_ = new TourView(model_, [this] {
        if (window_) window_->close();
    });
    window->setContent(view_);
    window->fit({{TourLook::width, TourLook::height}, {}, true});
    window_ = window;
}

void TourWindowController::show() {
    // Set before build, so a view made now lays itself out for the first card at once.
    model_.setIndex(0);
    build();
    AppPresence::shared().becomeRegular();
    // The view has the keyboard as the window comes up, not a button first.
    view_->setFocus(Qt::OtherFocusReason);
    // build stores nothing but a KeptWindow in window_, which is what the cast relies on.
    static_cast<KeptWindow*>(window_)->bringForward();
}

void TourWindowController::windowWillClose() {
    // The flag is written before closed_ is handed on, so the callback already finds it set.
    defaults_.setBool(TourLook::seenKey, true);
    AppPresence::shared().windowClosed(closed_);
}

}  // namespace mirola
