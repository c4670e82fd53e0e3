/*
 * Lays out a row of drawn buttons for the layout, the Auto toggle and the picture-in-picture
 * corner, and keeps them in step with the view's model. The constructor makes the buttons once,
 * with empty painters that draw nothing; refresh() then hands each one its painter and checked
 * state, so it has to run before the buttons show anything and again when the model changes. A
 * click goes the other way: it edits the model through view_ and leaves the button's own state
 * alone.
 */
#include <cmath>
#include <iterator>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "Sources/VantryViews/VantryParts.h"
#include "Sources/VantryViews/VantryWindow.h"

namespace mirola {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The waveform mark: rounded bars of a sound wave, 2 points wide and 1
// apart from the left of `box`, on whole points so they stay crisp.
void waveform(QPainter& p, const QRectF& box, const QColor& ink) {
    // Shares of the box height, rounded to whole points: in a box 13 high the bars are 5, 10, 13,
    // 8 and 4. Five bars, 3 apart and 2 wide, end at 12 + 2 = 14, which is the width autoIcon
    // reserves.
    static constexpr double heights[] = {0.38, 0.77, 1.0, 0.62, 0.31};
    // The caller's pen and brush come back with restore().
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (size_t i = 0; i < std::size(heights); ++i) {
        const double h = std::round(box.height() * heights[i]);
        p.drawRoundedRect(QRectF(std::round(box.x()) + 3.0 * double(i), std::round(box.center().y() - h / 2), 2, h), 1, 1);
    }
    p.restore();
}

// The Auto button's label: the waveform mark and the word, 14 points in from both ends.
constexpr double autoIcon = 14, autoIconGap = 6, autoPad = 14;
QFont autoFont() { return Kit::font(13, QFont::Medium); }
// Adds up the same paddings that the painter in refresh() steps through: 14 + 14 + 14 + 6 = 48
// points plus the word, so a word 30 wide gives a button of 78.
int autoWidth() {
    return int(std::ceil(autoPad * 2 + autoIcon + autoIconGap +
                         QFontMetricsF(autoFont()).horizontalAdvance(q(VantryWords::autoLabel))));
}

}  // namespace

// Keeps a reference to the view, which therefore has to outlive this row.
VantryLayoutRow::VantryLayoutRow(VantryView& view, QWidget* parent) : QWidget(parent), view_(view) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* label = new QLabel("Layout", this);
    label->setFont(Kit::font(13, QFont::DemiBold));
    label->setStyleSheet("color:#B4B8C4;");
    row->addWidget(label);
    for (auto kind : allLayoutKinds) {
        auto* b = new PaintButton(QSize(60, 44), {}, this);
        // Makes the button checkable, yet a click does not check it: KeyButton suppresses that,
        // and refresh() sets the state from the model.
        b->setKind(KeyButton::Kind::choice);
        b->setRing(8);
        b->setAccessibleName(q(VantryLook::layoutName(kind)));
        b->setToolTip(q(VantryLook::layoutName(kind)));
        connect(b, &QAbstractButton::clicked, this, [this, kind] { view_.edit([&](VantryControl& c) { c.setLayout(kind); }); });
        row->addWidget(b);
        layouts_.push_back(b);
    }
    // 44 points high to take clicks, while the drawn box is 32; the ring's inset of 6 at top and
    // bottom makes up the difference.
    auto_ = new PaintButton(QSize(autoWidth(), 44), {}, this);
    auto_->setKind(KeyButton::Kind::toggle);
    // Around the drawn button, not the taller area that takes its clicks.
    auto_->setRing(8, QMarginsF(0, 6, 0, 6));
    auto_->setAccessibleName(q(VantryWords::autoLabel));
    auto_->setToolTip(q(VantryWords::autoTip));
    // The current state is read at the moment of the click and its opposite is set, so the toggle
    // follows the model and not the button's checked mark.
    connect(auto_, &QAbstractButton::clicked, this,
            [this] { view_.edit([on = view_.model().autoOn()](VantryControl& c) { c.setAuto(!on); }); });
    row->addSpacing(4);
    row->addWidget(auto_);
    cornerLabel_ = new QLabel("Corner", this);
    cornerLabel_->setFont(Kit::font(13, QFont::DemiBold));
    cornerLabel_->setStyleSheet("color:#B4B8C4;");
    row->addSpacing(12);
    row->addWidget(cornerLabel_);
    // refresh() finds a corner's button by its enum value, so this order has to match the order of
    // the Corner enumerators.
    for (auto corner : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight}) {
        auto* b = new PaintButton(QSize(40, 44), {}, this);
        b->setKind(KeyButton::Kind::choice);
        b->setRing(8);
        b->setAccessibleName(q(VantryLook::cornerName(corner)));
        b->setToolTip(q(VantryLook::cornerName(corner)));
        connect(b, &QAbstractButton::clicked, this,
                [this, corner] { view_.edit([&](VantryControl& c) { c.setCorner(corner); }); });
        row->addWidget(b);
        corners_.push_back(b);
    }
    row->addStretch(1);
}

// In the order they stand in the row, left to right. The corner buttons are included even while
// they are hidden.
std::vector<QWidget*> VantryLayoutRow::controls() const {
    std::vector<QWidget*> out(layouts_.begin(), layouts_.end());
    out.push_back(auto_);
    out.insert(out.end(), corners_.begin(), corners_.end());
    return out;
}

// Reads the model once and gives every button a new painter. The painters hold copies of the
// values they draw, so a repaint does not touch the model, and a change shows up only after the
// next refresh().
void VantryLayoutRow::refresh() {
    auto& m = view_.model();
    const auto& scene = m.scene();
    for (auto kind : allLayoutKinds) {
        const bool selected = VantryLook::layoutSelected(kind, scene, m.autoOn());
        // Relies on allLayoutKinds listing the kinds in enum order from 0, since the constructor
        // filled layouts_ in that list's order.
        auto* b = layouts_[static_cast<size_t>(kind)];
        b->setChecked(selected);
        b->setPainter([kind, corner = scene.corner, selected](QPainter& p, const QRectF& r) {
            // A 56 by 32 picture centred in the 60 by 44 button, which leaves 2 points at the
            // sides and 6 above and below.
            const QRectF box(r.center().x() - 28, r.center().y() - 16, 56, 32);
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::raised.resolve());
            p.drawPath(Kit::roundedRect(box, 6));
            // The tiles come back in coordinates of a 56 by 32 area, so each is moved by the box's
            // corner.
            for (const auto& t : VantryLook::layoutDrawing(kind, corner, 56, 32)) {
                p.setBrush((t.bright ? Theme::paper : Theme::muted).resolve());
                p.drawPath(Kit::roundedRect(QRectF(box.x() + t.rect.x, box.y() + t.rect.y, t.rect.width, t.rect.height), 2));
            }
            if (selected) {
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(Theme::lime.resolve(), 2));
                // Drawn 1 point inside so the 2-point pen stays within the box, with the radius
                // reduced from 6 to 5 to suit.
                p.drawPath(Kit::roundedRect(box.adjusted(1, 1, -1, -1), 5));
            }
        });
    }
    const bool on = m.autoOn();
    auto_->setAccessibleDescription(q(on ? VantryWords::autoOn : VantryWords::autoOff));
    auto_->setChecked(on);
    auto_->setPainter([on](QPainter& p, const QRectF& r) {
        const QRectF box(r.x(), r.center().y() - 16, r.width(), 32);
        p.setPen(Qt::NoPen);
        p.setBrush((on ? Theme::lime : Theme::raised).resolve());
        p.drawPath(Kit::roundedRect(box, 8));
        const QColor ink = (on ? Theme::ground : Theme::paper).resolve();
        // 13 high and centred, hence 6.5 up from the middle.
        waveform(p, QRectF(box.x() + autoPad, box.center().y() - 6.5, autoIcon, 13), ink);
        p.setPen(ink);
        p.setFont(autoFont());
        // The word starts 14 + 14 + 6 = 34 points in, after the padding, the mark and the gap.
        p.drawText(box.adjusted(autoPad + autoIcon + autoIconGap, 0, -autoPad, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   q(VantryWords::autoLabel));
    });
    const bool pip = scene.layout == LayoutKind::pictureInPicture;
    // A corner has a meaning only when one picture lies on another, so the label and its buttons
    // show for that layout alone.
    cornerLabel_->setVisible(pip);
    for (auto corner : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight}) {
        auto* b = corners_[static_cast<size_t>(corner)];
        b->setVisible(pip);
        const bool selected = corner == scene.corner;
        b->setChecked(selected);
        b->setPainter([corner, selected](QPainter& p, const QRectF& r) {
            const QRectF box(r.center().x() - 18, r.center().y() - 11, 36, 22);
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::raised.resolve());
            p.drawRoundedRect(box, 4, 4);
            const bool left = corner == Corner::topLeft || corner == Corner::bottomLeft;
            const bool top = corner == Corner::topLeft || corner == Corner::topRight;
            p.setBrush((selected ? Theme::lime : Theme::muted).resolve());
            // The small picture is 12 by 7 and sits 3 points from the two edges it touches: 15
            // back from the right is 12 + 3, and 10 up from the bottom is 7 + 3.
            p.drawRoundedRect(QRectF(left ? box.x() + 3 : box.right() - 15, top ? box.y() + 3 : box.bottom() - 10, 12, 7),
                              2, 2);
            if (selected) {
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(Theme::lime.resolve(), 2));
                p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
            }
        });
    }
}

}  // namespace mirola
