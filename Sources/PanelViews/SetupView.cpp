/*
 * Lays out, paints and runs a setup page: a header, a list of five steps, and a detail card for
 * the step the model has open. The model holds the state: a row or the next button calls setOpen,
 * the primary button hands the open step to runPrimaryAction, and a notification from the model
 * brings relayout and a repaint. plan() measures the detail card for both relayout, which places
 * the areas that take input and are read aloud, and paintEvent, which draws the same rectangles,
 * so a change to the geometry belongs there. A timer only asks for repaints while something moves.
 */
#include "Sources/PanelViews/SetupView.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>

#include "Sources/PanelViews/DesignKit.h"
#include "Sources/PanelViews/HitArea.h"
#include "Sources/PanelViews/Marks.h"

namespace mirola {

namespace L = SetupLayout;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr double listPadding = 8, rowGap = 4;
constexpr double bodyLineGap = 4;
constexpr const char* phoneLabel = "The Mirola app on a phone, with its camera and microphone";

// plan() measures with these fonts and the paint methods draw with them. A font changed in only
// one of those places would make text outgrow its rectangle, so change it here.
QFont stepLineFont() { return Kit::font(13, QFont::DemiBold); }
QFont headingFont() { return Kit::font(28, QFont::DemiBold); }
QFont bodyFont() { return Kit::font(15, QFont::Medium); }
QFont crumbFont() { return Kit::font(13, QFont::DemiBold); }
QFont pillFont() { return Kit::font(15, QFont::DemiBold); }

// Lays `text` out wrapped at `width` with a gap between lines, never cut;
// draws it at `topLeft` when a painter is given. Returns the height.
double wrapped(QPainter* p, const QString& text, const QFont& font, QPointF topLeft, double width) {
    // With no painter this only measures, which is how plan() gets the body's height; paintDetail
    // then passes the same text, font and width to draw it. Three lines of 18 give 18 + 4 + 18 + 4
    // + 18 = 62. Words stay whole, so a single word wider than `width` runs past it.
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    for (bool first = true;; first = false) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The line takes in its text, and so has its real height, only once its width is set;
        // reading the height earlier would spoil `y`.
        line.setLineWidth(width);
        if (!first) y += bodyLineGap;
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    if (p) layout.draw(p, topLeft);
    return y;
}

double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }
// A pill's width at its ideal size: its words (whole, with a little room for
// the rounding of integer metrics) and 24 points each side.
double pillWidth(const QString& text) { return std::ceil(textWidth(pillFont(), text)) + 2 + 48; }

// The count of five is also written into SetupLayout::row, the constructor's loop and the tests
// for `<= 4`; they have to change together.
QString stepLine(int id) { return QString("Step %1 of 5").arg(id); }

QFont progressFont() { return Kit::font(13, QFont::DemiBold); }
// The progress capsule at the header's right end.
QRectF progressCapsule(const QString& progress) {
    // 16 points of room each side of the words. The right edge is fixed to the header's, so longer
    // words push the left edge outward.
    const double w = textWidth(progressFont(), progress) + 32;
    return QRectF(L::header.right() - w, L::header.center().y() - 16, w, 32);
}

// Step 5's two rows: what a call app's device menus should show.
struct Picker {
    GlyphKind glyph;
    const char* label;
    const char* device;
    Swatch colour;
};
// Entry i belongs to the read area pickers_[i]. relayout and paintIllustration both loop over two,
// so another row means changing both loops and the number of areas as well.
constexpr Picker pickers[] = {{GlyphKind::video, "Camera", "Mirola Camera", Theme::lime},
                              {GlyphKind::mic, "Microphone", "Mirola Mic", Theme::lilac}};
QRectF pickerRow(const QRectF& area, int index) {
    // The two rows and their gap are 120 high and centred as a block: with the area's centre at
    // 300, the first runs from 240 to 296 and the second from 304 to 360.
    return QRectF(area.left(), area.center().y() - (56 * 2 + 8) / 2 + index * (56 + 8), area.width(), 56);
}

// The status label, where a step has no button: its dot and its words.
QPointF statusDot(const QRectF& buttonRow) { return QPointF(buttonRow.left() + 4, buttonRow.center().y()); }
QRectF statusText(const QRectF& buttonRow) {
    // The dot has a radius of 4 and its centre is 4 in, so it spans the row's first 8 points; the
    // words start 8 after it, at left + 16.
    return QRectF(statusDot(buttonRow).x() + 4 + 8, buttonRow.top(), buttonRow.width() / 2, 44);
}

// The detail card's content box.
QRectF content() { return L::detail.adjusted(L::padding, L::padding, -L::padding, -L::padding); }
}  // namespace

// Splits the list card, less its padding, into five equal rows with four gaps. `index` counts from
// 0, so callers pass the step's id less one. An inner height of 400 gives rows of (400 - 16) / 5 =
// 76.8 that start 80.8 apart.
QRectF SetupLayout::row(int index) {
    const QRectF inner = list.adjusted(listPadding, listPadding, -listPadding, -listPadding);
    const double h = (inner.height() - rowGap * 4) / 5;
    return QRectF(inner.left(), inner.top() + index * (h + rowGap), inner.width(), h);
}

SetupView::SetupView(std::shared_ptr<SetupModel> model, SetupActions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)), reduceMotion_(Kit::reduceMotionSetting()) {
    // The rectangles in SetupLayout are absolute positions in this view, so its size must not
    // change.
    setFixedSize(L::size.toSize());
    // Qt does not clear the background before a paint, so paintEvent has to cover the whole view
    // itself, which the backdrop does first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName("Set up Mirola");
    // The view holds the keyboard until Tab takes it to the first control,
    // so a window opened by a click shows no ring.
    setFocusPolicy(Qt::ClickFocus);
    // Made in reading order, which is the order Tab follows and assistive
    // tools read.
    wordmark_ = new ReadArea(this, QAccessible::StaticText);
    progress_ = new ReadArea(this, QAccessible::StaticText);
    for (int id = 1; id <= 5; ++id) {
        // `id` is captured by value, so each row opens its own step. The press changes only the
        // model; the view follows through the observer below.
        HitArea* row = new HitArea(this, [this, id] { model_->setOpen(id); }, HitArea::Kind::choice);
        row->setRingRadius(16);
        hits_["row" + std::to_string(id)] = row;
    }
    stepLine_ = new ReadArea(this, QAccessible::StaticText);
    heading_ = new ReadArea(this, QAccessible::Heading);
    body_ = new ReadArea(this, QAccessible::StaticText);
    // Has no action. It is kept with the hit areas so that relayout hides it along with them on
    // steps without breadcrumbs.
    hits_["breadcrumbs"] = new HitArea(this, nullptr);
    illustration_ = new ReadArea(this, QAccessible::Graphic);
    // The reference stores each new area in the array itself; a plain pointer would leave the
    // array's entries unset.
    for (ReadArea*& picker : pickers_) picker = new ReadArea(this, QAccessible::StaticText);
    status_ = new ReadArea(this, QAccessible::StaticText);
    // The steps are read at the press, not when the button is made, so the action gets the step as
    // it stands then. The local list keeps that step alive while the action runs, even if the
    // model changes meanwhile.
    hits_["primary"] = new HitArea(this, [this] {
        const auto steps = model_->steps();
        runPrimaryAction(steps[size_t(model_->open() - 1)], *model_, actions_);
    });
    hits_["next"] = new HitArea(this, [this] {
        // Opens the following step even when this one is not done.
        if (model_->open() <= 4) model_->setOpen(model_->open() + 1);
    });
    // The model is shared and may outlive this view, and the observer stays registered with it.
    // The guarded pointer turns a late notification into nothing instead of a call on a deleted
    // view.
    QPointer<SetupView> self(this);
    model_->addObserver([self] {
        if (!self) return;
        self->relayout();
        self->update();
    });
    // A tick carries no time of its own; paintEvent reads the clock, so late or dropped ticks do
    // not slow the motion.
    connect(&animation_, &QTimer::timeout, this, [this] { update(); });
    relayout();
}

SetupView::~SetupView() = default;

// Steps are found by position: id n must sit at index n - 1, and open() must be from 1 to 5. An
// open() of 0 would wrap round in size_t to an index far outside the list. The same lookup is used
// in the primary button's action, plan(), relayout and paintEvent.
SetupCopy SetupView::openCopy() const {
    const auto steps = model_->steps();
    return SetupCopyRules::copy(steps[size_t(model_->open() - 1)], model_->inputs());
}

// Searches by the name assistive tools read, not by the key in hits_. A widget counts as visible
// only when its parents are too, so this gives null until the view is on show, and for controls
// the open step does not use.
HitArea* SetupView::control(const QString& name) const {
    for (const auto& [key, hit] : hits_)
        if (hit->accessibleName() == name && hit->isVisible()) return hit;
    return nullptr;
}

// Asks Qt's accessibility tree rather than the members, so the result is what a screen reader
// would meet, in its order. Hidden children are left out, and the list is empty when the view has
// no accessible interface.
std::vector<std::string> SetupView::reading() const {
    std::vector<std::string> out;
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(const_cast<SetupView*>(this));
    for (int i = 0; view && i < view->childCount(); ++i) {
        QAccessibleInterface* child = view->child(i);
        if (child && !child->state().invisible) out.push_back(child->text(QAccessible::Name).toStdString());
    }
    return out;
}

std::vector<HitArea*> SetupView::controls() const {
    std::vector<HitArea*> out;
    for (const auto& [key, hit] : hits_)
        if (hit->isVisible()) out.push_back(hit);
    return out;
}

// The repaint is asked for here because updateAnimation may just have stopped the timer, and then
// no tick would come to show the new setting.
void SetupView::setReduceMotion(bool on) {
    reduceMotion_ = on;
    updateAnimation();
    update();
}

void SetupView::setFixedTime(std::optional<double> t) {
    fixedTime_ = t;
    updateAnimation();
    update();
}

// A fixed time replaces the running clock, so repeated paints show the same moment.
double SetupView::time() const { return fixedTime_ ? *fixedTime_ : animationTime(); }

void SetupView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    setFocus(Qt::OtherFocusReason);
    // The view already counts as visible here, so the timer can start. The setters call
    // updateAnimation as well, but before the view is shown that leaves the timer stopped.
    updateAnimation();
}

void SetupView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    animation_.stop();
}

void SetupView::updateAnimation() {
    // The wave band (and on step 1 the phone's thread) move at 20 a second.
    if (reduceMotion_ || fixedTime_ || !isVisible()) {
        animation_.stop();
        return;
    }
    // Starting a timer that already runs would begin its 50 ms wait again, so repeated calls could
    // keep putting off the next tick.
    if (!animation_.isActive()) animation_.start(50);
}

// Stacks the step line, heading, body and breadcrumbs from the top of the card, fixes the button
// row to the bottom, and gives the illustration what is left between. Rectangles the step does not
// need, such as `primary` without a key or `next` on step 5, stay empty. It stores nothing, so
// relayout and paintEvent each call it and get equal results for the same model state.
SetupDetailPlan SetupView::plan() const {
    const auto steps = model_->steps();
    const SetupStep& step = steps[size_t(model_->open() - 1)];
    const SetupCopy copy = SetupCopyRules::copy(step, model_->inputs());
    const QRectF c = content();
    SetupDetailPlan plan;
    double y = c.top();
    plan.stepLine = QRectF(c.left(), y, c.width(), QFontMetricsF(stepLineFont()).height());
    y = plan.stepLine.bottom() + 4;
    plan.heading = QRectF(c.left(), y, c.width(), QFontMetricsF(headingFont()).height());
    y = plan.heading.bottom() + 8;
    plan.body = QRectF(c.left(), y, c.width(), wrapped(nullptr, q(copy.body), bodyFont(), {}, c.width()));
    y = plan.body.bottom();
    if (!copy.breadcrumbs.empty()) {
        plan.compact = true;
        // Each child is a capsule and, but for the last, its chevron.
        std::vector<QSizeF> children;
        for (size_t i = 0; i < copy.breadcrumbs.size(); ++i) {
            const double capsule = textWidth(crumbFont(), q(copy.breadcrumbs[i])) + 24;
            const bool last = i + 1 == copy.breadcrumbs.size();
            // The flow is given the capsule with its chevron, while `crumbs` keeps the capsule
            // alone. Words 60 wide make a capsule of 84 and, unless it is the last, a child of
            // 104: 8 of gap and 12 of chevron. This keeps a chevron on the same line as its
            // capsule.
            children.push_back(QSizeF(capsule + (last ? 0 : 8 + 12), 32));
            plan.crumbs.push_back(QRectF(0, 0, capsule, 32));
        }
        const auto at = Kit::flow(children, c.width(), 8);
        const QSizeF size = Kit::flowSize(children, c.width(), 8);
        plan.breadcrumbs = QRectF(c.left(), y + 12, size.width(), size.height());
        // The flow's positions are relative to its own corner, so they are moved to where the
        // breadcrumbs start.
        for (size_t i = 0; i < plan.crumbs.size(); ++i) plan.crumbs[i].moveTopLeft(plan.breadcrumbs.topLeft() + at[i]);
        y = plan.breadcrumbs.bottom();
    }
    plan.buttonRow = QRectF(c.left(), c.bottom() - 44, c.width(), 44);
    // A long body or several lines of breadcrumbs can reach the button row; the height then stops
    // at 0 instead of turning negative.
    plan.illustration = QRectF(c.left(), y, c.width(), std::max(0.0, plan.buttonRow.top() - y));
    if (copy.key) plan.primary = QRectF(c.left(), plan.buttonRow.top(), pillWidth(q(*copy.key)), 44);
    if (step.id <= 4) {
        // Words, 8 of gap, a 16 point arrow and 24 each side. paintDetail places the words and
        // arrow by the same numbers.
        const double w = textWidth(pillFont(), "Next step") + 8 + 16 + 48;
        plan.next = QRectF(c.right() - w, plan.buttonRow.top(), w, 44);
    }
    return plan;
}

// Brings the hit and read areas in line with the model: their rectangles, names and whether they
// show. It must run after a change to the model, since painting reads the model directly and would
// otherwise show a step whose controls are still the old ones.
void SetupView::relayout() {
    const auto steps = model_->steps();
    // Only what goes away hides: hiding a control that stays would take the
    // keyboard off it.
    std::vector<HitArea*> placed;
    // Records the control as in use and returns it for placing; whatever is not recorded by the
    // end is hidden. A control added to hits_ therefore has to pass through here to be seen.
    auto place = [&](const std::string& key) -> HitArea& {
        placed.push_back(hits_.at(key));
        return *placed.back();
    };
    for (const SetupStep& s : steps) {
        HitArea& row = place("row" + std::to_string(s.id));
        row.set(L::row(s.id - 1), q("Step " + std::to_string(s.id) + ", " + s.title + ", " + s.status));
        row.setChecked(s.id == model_->open());
    }
    const SetupStep& step = steps[size_t(model_->open() - 1)];
    const SetupCopy copy = SetupCopyRules::copy(step, model_->inputs());
    const SetupDetailPlan p = plan();
    const QFont wordmark = Kit::font(17, QFont::DemiBold);
    wordmark_->set(QRectF(L::header.left(), L::header.top(), textWidth(wordmark, Wordmark::text) + 2, L::header.height()),
                   Wordmark::text);
    const QString progress = q(model_->progress());
    progress_->set(progressCapsule(progress), progress);
    stepLine_->set(p.stepLine, stepLine(step.id));
    heading_->set(p.heading, q(copy.heading));
    body_->set(p.body, q(copy.body));
    if (step.id == 5) {
        for (int i = 0; i < 2; ++i)
            pickers_[i]->set(pickerRow(p.illustration, i), QString("%1, %2").arg(pickers[i].label, pickers[i].device));
    } else {
        for (ReadArea* picker : pickers_) picker->hide();
    }
    // The button row's left end holds either the primary button or the status label, chosen by
    // whether the copy has a key; paintDetail makes the same choice.
    if (copy.key) status_->hide();
    else status_->set(statusText(p.buttonRow), q(step.status));
    if (copy.key) place("primary").set(p.primary, q(*copy.key), {}, !copy.keyDisabled);
    if (step.id <= 4) place("next").set(p.next, "Next step");
    if (!copy.breadcrumbs.empty()) {
        QStringList names;
        for (const auto& n : copy.breadcrumbs) names << q(n);
        place("breadcrumbs").set(p.breadcrumbs, names.join(", "));
    }
    for (auto& [key, hit] : hits_)
        if (std::find(placed.begin(), placed.end(), hit) == placed.end()) hit->hide();
    if (step.id == 1 || step.id == 2) {
        // These sizes repeat the phone and icon boxes in paintIllustration, so what is read out
        // covers what is drawn.
        const QSizeF box = step.id == 1 ? QSizeF(100, 176) : QSizeF(160, 160);
        QRectF r(QPointF(), box);
        r.moveCenter(p.illustration.center());
        illustration_->set(r, step.id == 1 ? phoneLabel : "Mirola app icon");
    } else {
        illustration_->hide();
    }
}

// Paints from back to front: backdrop, header, then each card before its contents. The areas
// placed by relayout supply only their lift here; the rows and buttons themselves are drawn by
// this view.
void SetupView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Read once per paint, so the waves and the phone's thread show the same moment.
    const double t = time();
    Waves::backdrop(p, QRectF(rect()), WaveStyle::pool, 574, 240, 36, t, reduceMotion_);
    paintHeader(p);

    Kit::tideCard(p, L::list, 24, Theme::card, true);
    const auto steps = model_->steps();
    for (size_t i = 0; i < steps.size(); ++i) {
        const double boost = hits_.at("row" + std::to_string(steps[i].id))->lift();
        Kit::pressable(p, L::row(int(i)), boost, [&](QPainter& p) { paintRow(p, steps[i], int(i)); });
    }

    Kit::tideCard(p, L::detail, 24, Theme::card, true);
    const SetupStep& step = steps[size_t(model_->open() - 1)];
    paintDetail(p, step, SetupCopyRules::copy(step, model_->inputs()), plan(), t);
}

void SetupView::paintHeader(QPainter& p) {
    Wordmark::draw(p, L::header.left(), L::header.center().y());
    const QString progress = q(model_->progress());
    const QRectF capsule = progressCapsule(progress);
    p.fillPath(Kit::roundedRect(capsule, 16), Theme::card.resolve());
    p.setPen(Theme::paper.resolve());
    p.setFont(progressFont());
    p.drawText(capsule, Qt::AlignCenter, progress);
}

// A done step gets its tint and a check mark, others a raised disc with their number. The open
// step is marked by the fill behind the row, whether done or not.
void SetupView::paintRow(QPainter& p, const SetupStep& step, int index) {
    const QRectF r = L::row(index);
    if (step.id == model_->open()) p.fillPath(Kit::roundedRect(r, 16), Theme::raised.resolve());
    const QPointF centre(r.left() + 12 + 18, r.center().y());
    p.setPen(Qt::NoPen);
    p.setBrush((step.done ? Swatch{step.tint} : Theme::raised).resolve());
    p.drawEllipse(centre, 18, 18);
    if (step.done) {
        Glyph::draw(p, QRectF(centre.x() - 10, centre.y() - 10, 20, 20), GlyphKind::check, false, Theme::onLime);
    } else {
        p.setPen(Theme::paper.resolve());
        p.setFont(Kit::font(15, QFont::DemiBold));
        p.drawText(QRectF(centre.x() - 18, centre.y() - 18, 36, 36), Qt::AlignCenter, QString::number(step.id));
    }
    const QFont title = Kit::font(15, QFont::DemiBold), status = Kit::font(13, QFont::Medium);
    const double th = QFontMetricsF(title).height(), sh = QFontMetricsF(status).height();
    // Title and status are centred as one block. The text starts 60 in, after 12 of padding, the
    // 36 point disc and a gap of 12, and stops 12 short of the right edge: a row 300 wide leaves
    // 228.
    const QRectF text(r.left() + 12 + 36 + 12, r.center().y() - (th + sh) / 2, r.width() - (12 + 36 + 12) - 12, th + sh);
    p.setPen(Theme::paper.resolve());
    p.setFont(title);
    p.drawText(QRectF(text.left(), text.top(), text.width(), th), Qt::AlignLeft | Qt::AlignVCenter, q(step.title));
    p.setPen(Theme::muted.resolve());
    p.setFont(status);
    p.drawText(QRectF(text.left(), text.top() + th, text.width(), sh), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(status).elidedText(q(step.status), Qt::ElideRight, text.width()));
}

// `copy` and `plan` must come from the same step and inputs, because plan.crumbs[i] is drawn with
// the words of copy.breadcrumbs[i].
void SetupView::paintDetail(QPainter& p, const SetupStep& step, const SetupCopy& copy, const SetupDetailPlan& plan,
                            double t) {
    p.setPen(Theme::muted.resolve());
    p.setFont(stepLineFont());
    p.drawText(plan.stepLine, Qt::AlignLeft | Qt::AlignVCenter, stepLine(step.id));
    p.setPen(Theme::paper.resolve());
    p.setFont(headingFont());
    p.drawText(plan.heading, Qt::AlignLeft | Qt::AlignVCenter, q(copy.heading));
    p.setPen(Theme::muted.resolve());
    wrapped(&p, q(copy.body), bodyFont(), plan.body.topLeft(), plan.body.width());

    for (size_t i = 0; i < plan.crumbs.size(); ++i) {
        const QRectF c = plan.crumbs[i];
        const bool last = i + 1 == plan.crumbs.size();
        p.fillPath(Kit::roundedRect(c, 16), (last ? Theme::lime : Theme::raised).resolve());
        p.setPen((last ? Theme::onLime : Theme::paper).resolve());
        p.setFont(crumbFont());
        p.drawText(c, Qt::AlignCenter, q(copy.breadcrumbs[i]));
        if (!last)
            Glyph::draw(p, QRectF(c.right() + 8, c.center().y() - 6, 12, 12), GlyphKind::chevron, false, Theme::muted);
    }

    paintIllustration(p, step, plan.illustration, plan.compact, t);

    if (copy.key) {
        Kit::pressable(p, plan.primary, hits_.at("primary")->lift(),
                       [&](QPainter& p) { Kit::pill(p, plan.primary, Kit::Pill::primary, q(*copy.key), !copy.keyDisabled); });
    } else {
        // The status label: a dot in the step's colour and its status.
        p.setPen(Qt::NoPen);
        p.setBrush((step.done ? Swatch{step.tint} : Theme::muted).resolve());
        p.drawEllipse(statusDot(plan.buttonRow), 4, 4);
        p.setPen(Theme::paper.resolve());
        p.setFont(pillFont());
        p.drawText(statusText(plan.buttonRow), Qt::AlignLeft | Qt::AlignVCenter, q(step.status));
    }
    if (step.id <= 4) {
        Kit::pressable(p, plan.next, hits_.at("next")->lift(), [&](QPainter& p) {
            p.fillPath(Kit::roundedRect(plan.next, 22), Theme::raised.resolve());
            const double textW = textWidth(pillFont(), "Next step");
            const double x = plan.next.left() + 24;
            p.setPen(Theme::paper.resolve());
            p.setFont(pillFont());
            p.drawText(QRectF(x, plan.next.top(), textW + 1, 44), Qt::AlignLeft | Qt::AlignVCenter, "Next step");
            // Ends at the right padding. With words 70 wide the button is 142, and the arrow runs
            // from 24 + 70 + 8 = 102 to 118, which leaves 24.
            Glyph::draw(p, QRectF(x + textW + 8, plan.next.center().y() - 8, 16, 16), GlyphKind::arrow, false,
                        Theme::paper);
        });
    }
}

// Draws around the centre of the area plan() left free, except for step 5, whose rows also take
// the area's width. An id outside 1 to 5 draws nothing.
void SetupView::paintIllustration(QPainter& p, const SetupStep& step, const QRectF& area, bool compact, double t) {
    const QPointF c = area.center();
    switch (step.id) {
        case 1: {
            // The phone: ground-filled rounded body with a raised rim, the two
            // discs, and the moving thread between them.
            const QRectF body(c.x() - 50, c.y() - 88, 100, 176);
            // The translate and scale below must not last beyond this case, as paintDetail goes on
            // to draw the buttons with the same painter.
            p.save();
            p.fillPath(Kit::roundedRect(body, 20), Theme::ground.resolve());
            QPen rim(Theme::raised.resolve(), 3);
            rim.setCapStyle(Qt::FlatCap);
            rim.setJoinStyle(Qt::MiterJoin);
            rim.setMiterLimit(10);
            p.setPen(rim);
            p.setBrush(Qt::NoBrush);
            // A pen 3 wide reaches 1.5 to each side of its path. Moving the path in by 1.5 keeps
            // the rim inside the body, and the radius shrinks with it from 20 to 18.5.
            p.drawPath(Kit::roundedRect(body.adjusted(1.5, 1.5, -1.5, -1.5), 18.5));
            Glyph::disc(p, QPointF(c.x(), c.y() - 35), GlyphKind::video, Theme::lime, Theme::onLime, false, 44, 24);
            Glyph::disc(p, QPointF(c.x(), c.y() + 35), GlyphKind::mic, Theme::lilac, Theme::onLime, false, 44, 24);
            p.translate(c);
            // Comes after the move to the centre, so the thread is squeezed towards the phone's
            // middle. The discs are already drawn and keep their shape.
            p.scale(1, 0.82);
            ThreadLine::draw(p, QPointF(-ThreadLine::size.width() / 2, -ThreadLine::size.height() / 2), true, t,
                             reduceMotion_);
            p.restore();
            break;
        }
        case 2: {
            const QIcon icon = QApplication::windowIcon();
            if (!icon.isNull()) {
                const QRectF box(c.x() - 80, c.y() - 80, 160, 160);
                // Passing the screen's pixel ratio gets a pixmap with enough pixels to stay sharp
                // on a scaled display.
                p.drawPixmap(box.toRect(), icon.pixmap(QSize(160, 160), devicePixelRatioF()));
            }
            break;
        }
        case 3: {
            // Breadcrumbs take height from the illustration, so the disc gets smaller beside them.
            // The glyph keeps its share of the disc: 0.55 * 84 = 46.2, or 66 at full size, the
            // same as on step 4.
            const double size = compact ? 84 : 120;
            Glyph::disc(p, c, GlyphKind::video, step.done ? Theme::lime : Theme::raised,
                        step.done ? Theme::onLime : Theme::muted, !step.done, size, 0.55 * size);
            break;
        }
        case 4:
            Glyph::disc(p, c, GlyphKind::mic, step.done ? Theme::lilac : Theme::raised,
                        step.done ? Theme::onLime : Theme::muted, !step.done, 120, 66);
            break;
        case 5: {
            // What the user picks in a call app's two device menus.
            for (int i = 0; i < 2; ++i) {
                // Worked out from the right: the glyph, then the device name at its measured
                // width, then the label in what remains. In a row 400 wide with a name of 110, the
                // glyph starts at 372, the name at 250, and the label has 60 to 238.
                const Picker& k = pickers[i];
                const QRectF r = pickerRow(area, i);
                p.fillPath(Kit::roundedRect(r, 16), Theme::raised.resolve());
                Glyph::disc(p, QPointF(r.left() + 12 + 18, r.center().y()), k.glyph, k.colour, Theme::onLime, false, 36, 20);
                const QRectF glyph(r.right() - 12 - 16, r.center().y() - 8, 16, 16);
                Glyph::draw(p, glyph, GlyphKind::upDown, false, Theme::muted);
                const double deviceW = textWidth(pillFont(), k.device);
                const QRectF device(glyph.left() - 12 - deviceW, r.top(), deviceW + 1, 56);
                p.setPen(Theme::paper.resolve());
                p.setFont(pillFont());
                p.drawText(device, Qt::AlignLeft | Qt::AlignVCenter, k.device);
                p.setPen(Theme::muted.resolve());
                p.setFont(Kit::font(13, QFont::DemiBold));
                p.drawText(QRectF(r.left() + 60, r.top(), device.left() - 12 - (r.left() + 60), 56),
                           Qt::AlignLeft | Qt::AlignVCenter, k.label);
            }
            break;
        }
        default: break;
    }
}

}  // namespace mirola
