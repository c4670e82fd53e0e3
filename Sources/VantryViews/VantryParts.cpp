/*
 * Draws the live program picture, a row of device tiles and an add-device tile, and lets people
 * rearrange cameras by drag, menu or keyboard. The widgets read their state from the model behind
 * a shared VantryView: refresh() on the program view and on the tile row copies spots and devices
 * into child widgets, which are reused where possible. Changes to the arrangement go back through
 * view_.edit, and device settings go straight to the model. Painting also tells the feed which
 * pixel size is wanted, then uses the feed's ready-scaled picture once its size matches, scaling
 * on the spot until then. A drag carries a device id as plain text from a tile or spot to the spot
 * it is dropped on.
 */
#include "Sources/VantryViews/VantryParts.h"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QToolButton>

#include "CameraCore/Vantry/ComputerCamera.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/PanelViews/Marks.h"
#include "Sources/VantryViews/RecordViews.h"
#include "Sources/VantryViews/VantryWindow.h"

namespace mirola {

namespace {

constexpr Swatch ground{0x16181F}, tileFill{0x24262F}, raised{0x2F323D}, pictureFill{0x2B2E39}, dark{0x14180F};

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The corner radius is half the height, so both ends are half circles. The painter's pen, brush
// and font stay changed afterwards, so a caller that draws on must set its own.
void capsule(QPainter& p, const QRectF& r, Swatch fill, const QString& text, Swatch ink, const QFont& font,
             double fillOpacity = 1) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill.resolve(fillOpacity));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(ink.resolve());
    p.setFont(font);
    p.drawText(r, Qt::AlignCenter, text);
}

// A painter that is not active has no device; the ratio is then 1, and it never falls below 1, so
// dividing by it is always possible.
double pixelRatio(const QPainter& p) { return p.device() ? std::max(1.0, p.device()->devicePixelRatioF()) : 1.0; }

// The box of `area` in device pixels.
PictureBox boxOf(const QRectF& area, double dpr) {
    // The paint code compares this box for equality with the one the feed scaled for, so both
    // sides need this same rounding. An area of 180 x 101 at a ratio of 1.5 is 270 x 151.5 and
    // becomes 270 x 152.
    return {int(std::lround(area.width() * dpr)), int(std::lround(area.height() * dpr))};
}

// `at` on the nearest whole device pixel.
QPointF snapped(QPointF at, double dpr) { return {std::round(at.x() * dpr) / dpr, std::round(at.y() * dpr) / dpr}; }

// The whole points inside `area`.
QRegion inside(const QRectF& area) {
    // Near edges round up and far edges round down, so partly covered points are left out. From
    // 10.4 to 20.6 gives 11 to 20; QRect includes its last point, hence the minus one below, and
    // points 11 to 19 remain. An area too small to hold a whole point gives an empty region.
    const QPoint from(int(std::ceil(area.left())), int(std::ceil(area.top())));
    const QPoint to(int(std::floor(area.right())), int(std::floor(area.bottom())));
    return to.x() > from.x() && to.y() > from.y() ? QRegion(QRect(from, to - QPoint(1, 1))) : QRegion();
}

// A picture the feed scaled for `dpr`, drawn pixel for pixel with its
// top-left at `at` (put on a whole device pixel) within `area` rounded by
// `radius`; an opaque one is copied, not blended. Under an antialiased
// clip each edge pixel of a corner is a piece of its row of its own, and Qt
// hands a blend of 96 or more pieces to its thread pool, whose hand-offs
// cost more than the blend: the rows between the corners go under the
// area's rect, the corners' rows two at a time under the rounded clip.
void drawScaled(QPainter& p, QPointF at, const ImageRef& image, double dpr, const QRectF& area, double radius) {
    const QImage::Format format = image->opaque() ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied;
    // Snapping a point that is already snapped leaves it where it is, so callers may pass either
    // kind.
    at = snapped(at, dpr);
    // Rows [from, to) of the picture.
    const auto rows = [&](int from, int to) {
        // The QImage is built over memory that belongs to `image`, so the picture must stay alive
        // until the drawing is done.
        QImage part(image->pixels() + size_t(from) * image->bytesPerRow(), int(image->width()), to - from,
                    qsizetype(image->bytesPerRow()), format);
        part.setDevicePixelRatio(dpr);
        return part;
    };
    const int height = int(image->height());
    // Turns a height in points into the first picture row that starts at or below it, kept within
    // the picture. With the picture at 0, a ratio of 2, a radius of 10 and 202 rows over 101
    // points, `top` is 20 and `bottom` is 182: rows 20 to 181 are the plain middle and 20 rows at
    // each end hold the corners.
    const auto rowAt = [&](double y) { return std::clamp(int(std::ceil((y - at.y()) * dpr)), 0, height); };
    // When the radius is more than half the height, the lower corners would start above the end of
    // the upper ones. The max makes the middle empty instead, so no row is drawn twice.
    const int top = rowAt(area.top() + radius), bottom = std::max(top, rowAt(area.bottom() - radius));
    p.save();
    // Replacing the clip drops the rounded one a caller may have set; the save and restore around
    // it bring that back.
    p.setClipRect(area.toAlignedRect(), Qt::ReplaceClip);
    if (bottom > top) Kit::drawImageRows(p, at + QPointF(0, top / dpr), rows(top, bottom));
    p.setClipPath(Kit::roundedRect(area, radius), Qt::ReplaceClip);
    // The two bands of corner rows, above and below the middle. The min in the loop keeps the last
    // strip of an odd-sized band to one row.
    for (const auto& [from, to] : {std::pair{0, top}, std::pair{bottom, height}})
        for (int y = from; y < to; y += 2) p.drawImage(at + QPointF(0, y / dpr), rows(y, std::min(y + 2, to)));
    p.restore();
}

// A round switch: filled with its colour while on, grey and slashed while off.
void disc(QPainter& p, const QRectF& r, GlyphKind glyph, bool on, Swatch colour) {
    Glyph::disc(p, r.center(), glyph, on ? colour : raised, on ? dark : Theme::muted, !on, 32, 18);
}

}  // namespace

// Runs the whole drag: exec returns after the drop or the cancel, and events are handled
// meanwhile, so the caller's widget may have been given new data by then.
void dragDevice(QWidget* source, const std::string& id, const std::string& name) {
    auto* drag = new QDrag(source);
    auto* data = new QMimeData;
    // The id is what a spot looks up in PreviewSpotView::drop; the name is just painted on the
    // label under the pointer.
    data->setText(QString::fromStdString(id));
    drag->setMimeData(data);
    const QFont font = Kit::font(13, QFont::DemiBold);
    const QString text = QString::fromStdString(name);
    // The extra 24 leaves 12 points on each side of the text.
    const int w = QFontMetrics(font).horizontalAdvance(text) + 24;
    QImage label(w, 28, QImage::Format_ARGB32_Premultiplied);
    label.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is turned into a pixmap; an image
        // should not be converted while it is still being painted on.
        QPainter p(&label);
        p.setRenderHint(QPainter::Antialiasing);
        capsule(p, QRectF(0, 0, w, 28), Theme::lime, text, Theme::onLime, font);
    }
    drag->setPixmap(QPixmap::fromImage(label));
    drag->exec(Qt::MoveAction);
}

// ---- drop spots

namespace {

// A spot for assistive tools: its "Make big" and "Move to spot n" are its
// own actions, before the usual ones.
class SpotAccessible final : public QAccessibleWidget {
public:
    explicit SpotAccessible(QWidget* spot) : QAccessibleWidget(spot, QAccessible::Button) {}
    // The names are read from the widget's actions at each call, so they follow whatever
    // PreviewSpotView::set last built.
    QStringList actionNames() const override { return spotActions() + QAccessibleWidget::actionNames(); }
    // The spot's action names are already the titles people see, so they are passed through as
    // they are; the base class knows just its own names.
    QString localizedActionName(const QString& name) const override {
        return spotActions().contains(name) ? name : QAccessibleWidget::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override {
        return spotActions().contains(name) ? name : QAccessibleWidget::localizedActionDescription(name);
    }
    // Triggers the first enabled action with this title. A name that matches none, or a disabled
    // one, goes on to the base class, which handles the usual actions such as setting focus.
    void doAction(const QString& name) override {
        for (auto* a : widget()->actions())
            if (a->text() == name && a->isEnabled()) return a->trigger();
        QAccessibleWidget::doAction(name);
    }

private:
    QStringList spotActions() const {
        QStringList names;
        for (auto* a : widget()->actions()) names << a->text();
        return names;
    }
};

// Qt asks this factory about other objects as well; a null answer lets it go on to its other ways
// of finding an interface.
QAccessibleInterface* spotAccessible(const QString&, QObject* object) {
    auto* spot = dynamic_cast<PreviewSpotView*>(object);
    return spot ? new SpotAccessible(spot) : nullptr;
}

}  // namespace

PreviewSpotView::PreviewSpotView(VantryView& view, QWidget* parent) : QWidget(parent), view_(view) {
    // A static local is initialised once, so the factory is installed with the first spot and not
    // again for later ones.
    static const bool accessible = (QAccessible::installFactory(spotAccessible), true);
    (void)accessible;
    setAcceptDrops(true);
    // With this policy a right click shows the widget's own actions(), the same ones that openMenu
    // and SpotAccessible offer, so a move has to be defined in one place.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    // Tab reaches the spots; the menu key, Return or Space offers their moves.
    setFocusPolicy(Qt::StrongFocus);
}

void PreviewSpotView::set(const PreviewSpot& spot, bool hasBigSpot, std::vector<std::string> known) {
    // Stored before the early return, because drop() checks against this list and it can change
    // while the spot itself does not.
    known_ = std::move(known);
    // An unchanged spot keeps its actions, so a menu that shows them is not emptied by a routine
    // refresh. The test for no actions makes the first call build them even if the spot equals the
    // default one.
    if (spot == spot_ && hasBigSpot == hasBigSpot_ && !actions().isEmpty()) return;
    spot_ = spot;
    hasBigSpot_ = hasBigSpot;
    setAccessibleName(QString::fromStdString(VantryLook::spotLabel(spot)));
    // actions() returns a copy of the list, so removing while looping is fine. Deletion waits for
    // the event loop because this may run from inside the triggered signal of one of these
    // actions.
    for (auto* a : actions()) {
        removeAction(a);
        a->deleteLater();
    }
    for (const auto& action : VantryLook::spotActions(spot, hasBigSpot)) {
        auto* a = new QAction(QString::fromStdString(action.title), this);
        // The id and target are captured by value: spot_ may describe another device by the time
        // the handler has done its work.
        const std::string id = spot.device;
        const int to = action.toSpot;
        connect(a, &QAction::triggered, this, [this, id, to] { view_.edit([&](VantryControl& c) { c.move(id, to); }); });
        addAction(a);
    }
}

// Returns whether the text led to a move. The text is read as one candidate id per line, with
// blanks trimmed and empty lines skipped; dragDevice sends a single line. If acceptDrop picks none
// for this spot, nothing is edited.
bool PreviewSpotView::drop(const QString& text) {
    std::vector<std::string> items;
    for (const auto& line : text.split('\n', Qt::SkipEmptyParts)) items.push_back(line.trimmed().toStdString());
    auto id = VantryLook::acceptDrop(items, spot_, known_);
    if (!id) return false;
    const int to = spot_.spot;
    view_.edit([&](VantryControl& c) { c.move(*id, to); });
    return true;
}

// popup returns at once and the menu deletes itself on closing, so the returned pointer must not
// be kept beyond that. The actions still belong to the spot and outlive the menu. Null means there
// was nothing to show.
QMenu* PreviewSpotView::openMenu() {
    if (actions().isEmpty()) return nullptr;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addActions(actions());
    menu->popup(mapToGlobal(rect().center()));
    return menu;
}

void PreviewSpotView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool menuKey = key == Qt::Key_Menu || (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier);
    const bool press = event->modifiers() == Qt::NoModifier &&
                       (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space);
    // openMenu runs just for a matching key. If it has no actions to show, the event goes on to
    // QWidget, which passes it to the parent.
    if ((menuKey || press) && openMenu()) {
        if (ring_.keyed()) update();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PreviewSpotView::focusInEvent(QFocusEvent* event) {
    ring_.focusIn(event->reason());
    QWidget::focusInEvent(event);
    update();
}

void PreviewSpotView::focusOutEvent(QFocusEvent* event) {
    ring_.focusOut(event->reason());
    QWidget::focusOutEvent(event);
    update();
}

void PreviewSpotView::paintEvent(QPaintEvent*) {
    // Without a drag over it or keyboard focus the spot paints nothing, and the program picture
    // beneath shows through. A drag takes precedence over the focus ring.
    const bool ring = hasFocus() && ring_.keyboard();
    if (!targeted_ && !ring) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (targeted_) {
        // The pen is 3 wide and centred on its path, so moving in by 1.5 keeps the whole stroke
        // inside the widget.
        const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setBrush(Theme::lime.resolve(0.12));
        p.setPen(QPen(Theme::lime.resolve(), 3));
        p.drawRoundedRect(r, 6, 6);
        return;
    }
    // A little in, clear of the program picture's rounded edge.
    FocusRing::draw(p, QRectF(rect()).adjusted(2, 2, -2, -2), 6);
}

void PreviewSpotView::mousePressEvent(QMouseEvent* event) {
    // The starting point from which mouseMoveEvent measures whether the press has become a drag.
    pressAt_ = event->position().toPoint();
    if (ring_.clicked()) update();
}

void PreviewSpotView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    // Small movements of a click do not start a drag. With a drag distance of 10, moving 6 across
    // and 5 down adds up to 11 and starts one.
    if ((event->position().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    dragDevice(this, spot_.device, spot_.name);
}

void PreviewSpotView::dragEnterEvent(QDragEnterEvent* event) {
    // Leaving the event unaccepted means Qt sends no drop here. Any text is let in at this stage;
    // whether it names a usable device is decided in drop().
    if (!event->mimeData()->hasText()) return;
    event->acceptProposedAction();
    targeted_ = true;
    update();
}

void PreviewSpotView::dragLeaveEvent(QDragLeaveEvent*) {
    targeted_ = false;
    update();
}

void PreviewSpotView::dropEvent(QDropEvent* event) {
    // Qt sends no leave event after a drop, so the highlight has to be cleared here, whether or
    // not the drop is taken.
    targeted_ = false;
    update();
    // Ignoring a refused drop lets the source of the drag learn that nothing was moved.
    if (drop(event->mimeData()->text())) event->acceptProposedAction();
    else event->ignore();
}

// ---- program view

VantryProgramView::VantryProgramView(VantryView& view, QWidget* parent) : QWidget(parent), view_(view) {
    setAccessibleName(q(VantryLook::programLabel));
    setMinimumHeight(120);
}

// The largest 16:9 area that fits, centred. In 800 x 400 the full width would need a height of
// 450, so the height becomes 400 and the width about 711, with about 44 free on each side.
QRectF VantryProgramView::pictureRect() const {
    const QRectF r(rect());
    double w = r.width(), h = w * 9 / 16;
    if (h > r.height()) {
        h = r.height();
        w = h * 16 / 9;
    }
    return {r.center().x() - w / 2, r.center().y() - h / 2, w, h};
}

// Brings the child views in line with the model. The number of views is matched to the spots
// first, then each view gets its spot by index, and place() comes last because it pairs views_
// with spots_. A view is tied to a position, not to a device, so its device can change from one
// refresh to the next.
void VantryProgramView::refresh() {
    auto& m = view_.model();
    spots_ = VantryLook::previewSpots(m.vantryActive(), m.scene(), m.control(), m.devices());
    auto& views = views_;
    while (views.size() > spots_.size()) {
        // Later: the spot may be inside its own drop or action.
        views.back()->hide();
        views.back()->deleteLater();
        views.pop_back();
    }
    while (views.size() < spots_.size()) {
        views.push_back(new PreviewSpotView(view_, this));
        views.back()->show();
    }
    // The scene's cameras go along as the known ids against which a spot checks a drop.
    for (size_t i = 0; i < spots_.size(); ++i) views[i]->set(spots_[i], m.hasBigSpot(), m.scene().cameras);
    place();
    update();
}

// A spot's rect is given as fractions of the picture. In a 640 x 360 picture at (0, 20), a rect of
// x 0.5, y 0, width 0.5 and height 0.5 lands at (320, 20) with a size of 320 x 180. The positions
// follow pictureRect(), so the spots stay over the picture in a widget of another shape.
void VantryProgramView::place() {
    const QRectF pic = pictureRect();
    const auto& views = views_;
    for (size_t i = 0; i < views.size() && i < spots_.size(); ++i) {
        const auto& r = spots_[i].rect;
        views[i]->setGeometry(QRectF(pic.x() + r.x * pic.width(), pic.y() + r.y * pic.height(), r.width * pic.width(),
                                     r.height * pic.height())
                                  .toRect());
    }
}

// A new size changes where the spots lie but not what they are, so the model is not asked again.
void VantryProgramView::resizeEvent(QResizeEvent*) { place(); }

void VantryProgramView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF pic = pictureRect();
    QPainterPath clip = Kit::roundedRect(pic, 16);
    p.setClipPath(clip);
    auto& m = view_.model();
    const double dpr = pixelRatio(p);
    const PictureBox box = boxOf(pic, dpr);
    // Asks for the program picture at exactly this pixel size. After a resize or a move to a
    // screen with another ratio, program.box() differs from `box` until a new picture arrives, and
    // the slower branch below draws meanwhile.
    m.feed().setProgramBox(box);
    const VantryProgramPicture& program = *m.program();
    if (program.image() && program.shown() && program.box() == box) {
        // The ground only where the picture leaves it, in strips: a fill of
        // the whole area under the rounded clip went to Qt's thread pool.
        const ImageRef& shown = program.shown();
        // Picture sizes are in device pixels and positions in points: at a ratio of 2, a picture
        // 1280 pixels wide takes 640 points, so its left edge is 320 left of the centre. The
        // result is snapped because the pixels are to be copied one to one.
        const QPointF at = snapped(pic.center() - QPointF(double(shown->width()), double(shown->height())) / (2 * dpr), dpr);
        const QRectF covered(at, QSizeF(double(shown->width()), double(shown->height())) / dpr);
        // The outer area is rounded outwards and the covered part inwards, so the ground reaches
        // slightly under the picture's edge and leaves no gap. The picture therefore has to be
        // drawn after it.
        Kit::fillRows(p, QRegion(pic.toAlignedRect()) - inside(covered), ground.resolve());
        drawScaled(p, at, shown, dpr, pic, 16);
    } else {
        p.fillRect(pic, ground.resolve());
        // Without a program, the camera that stands for it.
        ImageRef image = program.image();
        // The fallback is optional, and its picture may not have arrived. In both cases `image`
        // stays empty and the NoPicture drawing is used.
        if (!image && m.tiles()->fallback()) {
            auto it = m.tiles()->images().find(*m.tiles()->fallback());
            if (it != m.tiles()->images().end()) image = it->second;
        }
        if (image) {
            // Until the feed scaled it for this size, and the fallback's
            // tile picture: scaled as it is drawn.
            const QImage frame = Kit::wrap(image);
            // The whole frame is kept visible and the ground shows beside it, unlike a tile, which
            // crops to fill its area.
            QSizeF size = QSizeF(frame.size()).scaled(pic.size(), Qt::KeepAspectRatio);
            p.drawImage(QRectF(pic.center().x() - size.width() / 2, pic.center().y() - size.height() / 2, size.width(),
                               size.height()),
                        frame);
        } else {
            NoPicture::draw(p, pic.adjusted(24, 0, -24, 0), false, 40, 20);
        }
    }
    // Drawn once on a clear layer and blended whole at each new picture:
    // filled in place, the antialiased capsule has so many pieces that Qt
    // splits it across its thread pool every time. It lies inside the
    // rounded corner: no rounded clip for it.
    if (label_.isNull() || label_.devicePixelRatio() != dpr) {
        const QFont font = Kit::font(12, QFont::DemiBold);
        const QString label = q(VantryLook::programLabel);
        const double w = std::ceil(QFontMetrics(font).horizontalAdvance(label) + 24);
        // Rounding up keeps the last partial pixel: a label 101 points wide at a ratio of 1.5
        // needs 151.5 pixels and gets 152. The text and font are fixed, so a change of ratio is
        // the one reason to draw it again.
        label_ = QImage(int(std::ceil(w * dpr)), int(std::ceil(24 * dpr)), QImage::Format_ARGB32_Premultiplied);
        label_.setDevicePixelRatio(dpr);
        label_.fill(Qt::transparent);
        QPainter lp(&label_);
        lp.setRenderHint(QPainter::Antialiasing);
        capsule(lp, QRectF(0, 0, w, 24), ground, label, Theme::lime, font, 0.78);
    }
    p.setClipRect(pic.toAlignedRect(), Qt::ReplaceClip);
    // Snapped so that the label's pixels fall on device pixels and its text stays sharp.
    Kit::drawImageRows(p, snapped(pic.topLeft() + QPointF(12, 12), dpr), label_);
}

// ---- tiles

VantryTileView::VantryTileView(VantryView& view, QWidget* parent) : QWidget(parent), view_(view) {
    setFixedSize(int(VantryLook::tileWidth), int(VantryLook::tileHeight));
    picture_ = new PaintButton(QSize(180, 101), [this](QPainter& p, const QRectF& r) { paintPicture(p, r); }, this);
    picture_->move(8, 8);
    picture_->setRing(10);
    // This and the handlers below read device_ at the time of the click, so they act on the device
    // last given to set().
    connect(picture_, &QAbstractButton::clicked, this, [this] { view_.model().tap(device_.id); });
    // The mark sits 6 points in from the picture's top-left corner (its own padding).
    mark_ = new TileMarkView(picture_);
    mark_->move(0, 0);
    camera_ = new PaintButton(QSize(32, 32), {}, this);
    camera_->setKind(KeyButton::Kind::toggle);
    camera_->move(8, 143);
    // The new state is the opposite of what device_ says, not of the button's own checked state,
    // which set() writes from the same data.
    connect(camera_, &QAbstractButton::clicked, this, [this] { view_.model().setCamera(device_.id, !device_.cameraOn); });
    mic_ = new PaintButton(QSize(32, 32), {}, this);
    mic_->setKind(KeyButton::Kind::toggle);
    mic_->move(48, 143);
    connect(mic_, &QAbstractButton::clicked, this, [this] { view_.model().setMic(device_.id, !device_.micOn); });
    // The delay row: with the microphone off it is disabled and dimmed as one.
    delayRow_ = new QWidget(this);
    delayRow_->setGeometry(8, 183, 180, 22);
    // An effect on the row widget covers its children too, so the pill, slider and text fade
    // together. It starts off, and set() switches it with the microphone.
    auto* dim = new QGraphicsOpacityEffect(delayRow_);
    dim->setOpacity(0.4);
    dim->setEnabled(false);
    delayRow_->setGraphicsEffect(dim);
    autoPill_ = new PaintButton(QSize(44, 22), {}, delayRow_);
    autoPill_->setKind(KeyButton::Kind::toggle);
    autoPill_->move(0, 0);
    connect(autoPill_, &QAbstractButton::clicked, this,
            [this] { view_.model().setAutoDelay(device_.id, !device_.autoDelay); });
    slider_ = new QSlider(Qt::Horizontal, delayRow_);
    slider_->setRange(0, 300);
    slider_->setGeometry(48, 0, 82, 22);
    slider_->setStyleSheet("QSlider::groove:horizontal{height:4px;background:#2F323D;border-radius:2px;}"
                           "QSlider::sub-page:horizontal{background:#BBA8F7;border-radius:2px;}"
                           "QSlider::handle:horizontal{width:12px;margin:-5px 0;border-radius:6px;background:#F1F2EE;}");
    // Sends on changes that come from the user. set() blocks the slider's signals while it writes
    // the model's value, so that value is not sent back as a new setting.
    connect(slider_, &QSlider::valueChanged, this, [this](int v) {
        if (slider_->signalsBlocked()) return;
        view_.model().setDelay(device_.id, v);
    });
    delayText_ = new QLabel(delayRow_);
    delayText_->setGeometry(136, 0, 44, 22);
    delayText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    delayText_->setFont(Kit::font(12, QFont::Medium));
    delayText_->setStyleSheet("color:#B4B8C4;");
    cameras_ = new QToolButton(this);
    cameras_->setText("Cameras");
    cameras_->setPopupMode(QToolButton::InstantPopup);
    cameras_->setAccessibleName("Cameras: which camera to use, and which to show");
    // Takes the place of the microphone switch, just as line_ has the same rectangle as the delay
    // row. set() hides the one group or the other, so they do not overlap on screen.
    cameras_->setGeometry(48, 147, 76, 24);
    cameras_->setCursor(Qt::PointingHandCursor);
    // The kit's feedback: every colour +0.04 hovered, +0.08 pressed.
    cameras_->setStyleSheet("QToolButton{color:#F1F2EE;background:#2F323D;border-radius:12px;padding:0 10px;}"
                            "QToolButton:hover{color:#FBFCF8;background:#393C47;}"
                            "QToolButton:pressed{color:#FFFFFF;background:#434651;}"
                            "QToolButton::menu-indicator{image:none;}");
    // setMenu does not take ownership, so the button is made the menu's parent. The entries are
    // filled in by set().
    cameras_->setMenu(new QMenu(cameras_));
    line_ = new QLabel(this);
    line_->setGeometry(8, 183, 180, 22);
    line_->setFont(Kit::font(12, QFont::Medium));
}

// Takes a new state for the tile. The comparison has to come before the members are overwritten.
// If nothing differs, the picture alone is repainted, and the labels, painters and menu are left
// as they are.
void VantryTileView::set(const VantryDevice& device, int key, bool onProgram) {
    const bool same = device == device_ && key == key_ && onProgram == onProgram_;
    device_ = device;
    key_ = key;
    onProgram_ = onProgram;
    if (same) {
        picture_->update();  // a new thumbnail
        return;
    }
    const auto& d = device_;
    // With the camera off, the picture cannot be tapped.
    picture_->setEnabled(d.cameraOn);
    picture_->setAccessibleName(QString::fromStdString(VantryLook::pictureLabel(d, key)));
    picture_->setToolTip(QString::fromStdString(VantryLook::pictureHelp(d)));
    // The painter keeps its own copy of the state, so it needs a new one at each change; that is
    // why setPainter is called here and not once in the constructor.
    camera_->setPainter([on = d.cameraOn](QPainter& p, const QRectF& r) { disc(p, r, GlyphKind::video, on, Theme::lime); });
    // Each tile has the same controls: their names say whose they are.
    camera_->setAccessibleName(q(VantryLook::controlName("Camera", d)));
    mic_->setAccessibleName(q(VantryLook::controlName("Mic", d)));
    autoPill_->setAccessibleName(q(VantryLook::controlName("Auto delay", d)));
    slider_->setAccessibleName(q(VantryLook::controlName("Mic delay", d)));
    camera_->setToolTip(QString::fromStdString(VantryLook::switchHelp("Camera", d.cameraOn)));
    camera_->setAccessibleDescription(d.cameraOn ? "On" : "Off");
    camera_->setChecked(d.cameraOn);
    const bool phone = !d.isComputer;
    for (QWidget* w : std::initializer_list<QWidget*>{mic_, delayRow_}) w->setVisible(phone);
    cameras_->setVisible(!phone && !d.choices.empty());
    line_->setVisible(!phone);
    if (phone) {
        mic_->setPainter([on = d.micOn](QPainter& p, const QRectF& r) { disc(p, r, GlyphKind::mic, on, Theme::lilac); });
        mic_->setToolTip(QString::fromStdString(VantryLook::switchHelp("Mic", d.micOn)));
        mic_->setAccessibleDescription(d.micOn ? "On" : "Off");
        mic_->setChecked(d.micOn);
        // The pill is coloured when both the microphone and automatic delay are on, while its
        // checked state follows automatic delay alone. With the microphone off and Auto on, it is
        // grey but still checked.
        const bool lit = d.micOn && d.autoDelay;
        autoPill_->setPainter([lit](QPainter& p, const QRectF& r) {
            capsule(p, r, lit ? Theme::lilac : raised, "Auto", lit ? dark : Theme::muted, Kit::font(12, QFont::DemiBold));
        });
        autoPill_->setToolTip(q(VantryLook::autoDelayHelp(d.autoDelay)));
        autoPill_->setAccessibleDescription(d.autoDelay ? "On" : "Off");
        autoPill_->setChecked(d.autoDelay);
        delayRow_->setEnabled(d.micOn);
        delayRow_->graphicsEffect()->setEnabled(!d.micOn);
        // While the user holds the handle, the model's value is not written to it; otherwise the
        // handle would jump away from the pointer. The text beside it is updated regardless.
        if (!slider_->isSliderDown()) {
            slider_->blockSignals(true);
            slider_->setValue(int(VantryLook::roundMs(d.delayMs)));
            slider_->blockSignals(false);
        }
        slider_->setAccessibleDescription(QString::fromStdString(VantryLook::delayValue(d.delayMs)));
        delayText_->setText(QString::fromStdString(VantryLook::delayText(d.delayMs)));
    } else {
        line_->setText(QString::fromStdString(VantryLook::computerLine(d, onProgram)));
        line_->setStyleSheet(VantryLook::computerLineLit(d, onProgram) ? "color:#C6F06A;" : "color:#B4B8C4;");
        auto* menu = cameras_->menu();
        menu->clear();
        // This can be null, so the handlers test it before use. They poll afterwards in either
        // case, with the change already made.
        auto* controller = view_.model().computer();
        if (VantryLook::showsUseSection(d.choices)) {
            menu->addSection("Use");
            for (const auto& c : d.choices) {
                // A camera that is not shown cannot be chosen here, but it stays in the section
                // below, where it can be turned on again.
                if (!c.shown) continue;
                auto* a = menu->addAction(QString::fromStdString(c.name));
                a->setCheckable(true);
                a->setChecked(c.selected);
                connect(a, &QAction::triggered, this, [this, controller, id = c.id] {
                    if (controller) controller->choose(id);
                    view_.model().poll();
                });
            }
        }
        menu->addSection("Show in Vantry");
        for (const auto& c : d.choices) {
            auto* a = menu->addAction(QString::fromStdString(c.name));
            a->setCheckable(true);
            a->setChecked(c.shown);
            // The value to set comes from the captured `shown`, not from the tick, which Qt has
            // already flipped when the signal arrives.
            connect(a, &QAction::triggered, this, [this, controller, id = c.id, shown = c.shown] {
                if (controller) controller->setShown(id, !shown);
                view_.model().poll();
            });
        }
    }
    update();
}

// Tries three things in order: the feed's picture scaled for this size, then the raw picture
// scaled while drawing, then a symbol with a status text. With the camera off it goes to the last,
// even if an old picture is still held.
void VantryTileView::paintPicture(QPainter& p, const QRectF& r) {
    p.setClipPath(Kit::roundedRect(r, 10));
    p.fillRect(r, pictureFill.resolve());
    const VantryTilePictures& tiles = *view_.model().tiles();
    const double dpr = pixelRatio(p);
    const PictureBox box = boxOf(r, dpr);
    // Tile picture buttons are created with the same size, so a single box can serve the tiles on
    // one screen.
    view_.model().feed().setTileBox(box);
    const auto& images = tiles.images();
    auto it = images.find(device_.id);
    if (device_.cameraOn && it != images.end() && it->second && tiles.box() == box) {
        if (auto shown = tiles.shown().find(device_.id); shown != tiles.shown().end() && shown->second) {
            drawScaled(p, r.topLeft(), shown->second, dpr, r, 10);
            return;
        }
    }
    if (device_.cameraOn && it != images.end() && it->second) {
        // Cover: fill the area; of the height cut, 30% goes at the top.
        const QImage frame = Kit::wrap(it->second);
        // Expanding makes the frame cover the area. A 640 x 480 frame in 180 x 101 becomes 180 x
        // 135; of the 34 too many, 10.2 are cut at the top and 23.8 at the bottom. A frame that is
        // too wide loses the same amount on both sides.
        const QSizeF size = QSizeF(frame.size()).scaled(r.size(), Qt::KeepAspectRatioByExpanding);
        p.drawImage(QRectF(r.center().x() - size.width() / 2, r.y() - (size.height() - r.height()) * 0.3, size.width(),
                           size.height()),
                    frame);
        return;
    }
    p.setPen(Theme::muted.resolve());
    const bool line = device_.isComputer && device_.cameraOn && device_.line;
    p.setFont(Kit::font(line ? 11 : 12, QFont::Medium));
    // The symbol ends 36 points below the top (12 plus its height of 24), so text starting at 40
    // stays clear of it.
    p.drawText(r.adjusted(6, 40, -6, -4), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               QString::fromStdString(VantryLook::pictureStatus(device_)));
    Glyph::draw(p, QRectF(r.center().x() - 12, r.y() + 12, 24, 24),
                device_.cameraOn && !device_.isComputer ? GlyphKind::phone : GlyphKind::video, true, Theme::muted);
}

void VantryTileView::setMark(TileMark mark) { mark_->set(mark); }

// Hidden controls are included: a computer's tile still lists the microphone and delay controls,
// and a phone's still lists the camera menu.
std::vector<QWidget*> VantryTileView::controls() const { return {picture_, camera_, mic_, autoPill_, slider_, cameras_}; }

void VantryTileView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(tileFill.resolve());
    p.drawPath(Kit::roundedRect(r, 16));
    if (onProgram_) {
        p.setBrush(Qt::NoBrush);
        // The path lies 1 point in, half the pen's width, and its radius is 15 instead of 16, so
        // the line follows the tile's corners evenly.
        p.setPen(QPen(Theme::lime.resolve(), 2));
        p.drawPath(Kit::roundedRect(r.adjusted(1, 1, -1, -1), 15));
    }
    // name row
    const QRectF row(8, 117, 180, 18);
    const QFont font = Kit::font(13, QFont::DemiBold);
    QString route = device_.route.empty() ? QString() : "· " + QString::fromStdString(device_.route);
    const double badge = VantryLook::showsKeyBadge(key_) ? 24 : 0;
    const double routeW = QFontMetrics(font).horizontalAdvance(route);
    p.setFont(font);
    p.setPen(Theme::paper.resolve());
    // The route and badge keep their space and the name gives way. With a route 40 wide and a
    // badge, the name gets 180 - 40 - 24 - 8 = 108 points; with the gap of 4, the route then ends
    // 8 points before the badge. Shortening in the middle keeps both ends of the name readable.
    const QString name = QFontMetrics(font).elidedText(QString::fromStdString(device_.name), Qt::ElideMiddle,
                                                       int(row.width() - routeW - badge - 8));
    const double nameW = QFontMetrics(font).horizontalAdvance(name);
    p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, name);
    p.setPen(Theme::muted.resolve());
    p.drawText(row.adjusted(nameW + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, route);
    if (badge > 0) {
        const QRectF b(row.right() - 20, row.y(), 20, 18);
        p.setPen(Qt::NoPen);
        p.setBrush(raised.resolve());
        p.drawRoundedRect(b, 6, 6);
        p.setPen(Theme::paper.resolve());
        p.setFont(Kit::font(12, QFont::DemiBold));
        p.drawText(b, Qt::AlignCenter, QString::number(key_));
    }
    if (!device_.isComputer) {
        // level bar
        const QRectF bar(88, 156, 100, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(raised.resolve());
        p.drawRoundedRect(bar, 3, 3);
        // A microphone that is off shows an empty bar, whatever level was last reported. The
        // result is a share of the width: 0.25 fills 25 of the 100 points.
        const double fill = VantryLook::levelFill(device_.micOn ? device_.level : 0);
        if (fill > 0) {
            p.setBrush(Theme::lilac.resolve());
            p.drawRoundedRect(QRectF(bar.x(), bar.y(), bar.width() * fill, bar.height()), 3, 3);
        }
    }
}

void VantryTileView::mousePressEvent(QMouseEvent* event) { pressAt_ = event->position().toPoint(); }

void VantryTileView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    if ((event->position().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Asked at the moment the drag would start, so it goes by the scene as it is then.
    if (VantryLook::canDrag(device_.id, view_.model().scene())) dragDevice(this, device_.id, device_.name);
}

void VantryTileView::contextMenuEvent(QContextMenuEvent* event) {
    auto& m = view_.model();
    // Decides what the menu offers from the state at the moment of opening. The entries that can
    // be there but not usable are shown disabled.
    const auto items = VantryLook::arrangeMenu(device_.id, m.canRemove(device_.id), m.scene(), m.control(), m.hasBigSpot());
    QMenu menu;
    // exec handles events while the menu is open, and a refresh can replace device_ in that time;
    // the copied id keeps the actions on the device that was clicked.
    const std::string id = device_.id;
    if (items.remove)
        connect(menu.addAction("Remove camera"), &QAction::triggered, this, [this, id] {
            // Asked again because the device may have stopped being removable while the menu was
            // open.
            if (view_.model().canRemove(id)) view_.edit([&](VantryControl& c) { c.remove(id); });
        });
    if (items.makeBig) {
        auto* a = menu.addAction("Make big");
        a->setEnabled(items.makeBig->enabled);
        // Spot 0 is the big one.
        connect(a, &QAction::triggered, this, [this, id] { view_.edit([&](VantryControl& c) { c.move(id, 0); }); });
    }
    if (!items.moveTo.empty()) {
        auto* sub = menu.addMenu("Move to spot");
        for (const auto& item : items.moveTo) {
            auto* a = sub->addAction(QString::fromStdString(item.title));
            a->setEnabled(item.enabled);
            connect(a, &QAction::triggered, this,
                    [this, id, n = item.toSpot] { view_.edit([&](VantryControl& c) { c.move(id, n); }); });
        }
    }
    // With no entries there is nothing to open. Otherwise exec blocks until the menu closes, and
    // the chosen handler runs before the local menu is destroyed.
    if (!menu.isEmpty()) menu.exec(event->globalPos());
}

// ---- add-device tile

AddDeviceTile::AddDeviceTile(QWidget* parent) : QWidget(parent) {
    setFixedSize(int(VantryLook::tileWidth), int(VantryLook::tileHeight));
    set({}, {});
}

// The two strings decide what paintEvent shows: with both, the QR code over the code; with the
// code alone, the plus sign, the words and the code to type; without a code, just the plus sign
// and the words.
void AddDeviceTile::set(const std::string& code, const std::string& invite) {
    code_ = code;
    invite_ = invite;
    setAccessibleName(QString::fromStdString(VantryLook::addDeviceWords(code, invite)));
    update();
}

void AddDeviceTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setBrush(tileFill.resolve());
    QPen dash(raised.resolve(), 2);
    // Dash lengths count in pen widths: at a width of 2, the pattern gives 6 points drawn and 4
    // left out.
    dash.setDashPattern({3, 2});
    p.setPen(dash);
    p.drawPath(Kit::roundedRect(r, 16));
    if (!code_.empty() && !invite_.empty()) {
        // The invite's QR code, 188 points on a side, over the code.
        const double side = InviteQRTile::vantrySide;
        const QFont codeFont = Kit::font(15, QFont::DemiBold);
        const double codeH = QFontMetricsF(codeFont).height();
        // The QR tile, a gap of 2 and the line of text are centred as one block. With a text
        // height of 18 that is 188 + 2 + 18 = 208 points.
        const QRectF tile((width() - side) / 2, (height() - side - 2 - codeH) / 2, side, side);
        p.setPen(Qt::NoPen);
        Kit::inviteTile(p, tile, invite_);
        p.setPen(Theme::paper.resolve());
        p.setFont(codeFont);
        Kit::drawFixedDigits(p, QRectF(0, tile.bottom() + 2, width(), codeH), Qt::AlignHCenter, QString::fromStdString(code_));
        return;
    }
    p.setPen(Theme::lime.resolve());
    p.setFont(Kit::font(30, QFont::DemiBold));
    p.drawText(QRectF(0, 40, width(), 40), Qt::AlignCenter, "+");
    p.setFont(Kit::font(13, QFont::DemiBold));
    p.drawText(QRectF(0, 82, width(), 20), Qt::AlignCenter, "Add device");
    if (code_.empty()) return;
    p.setPen(Theme::paper.resolve());
    p.setFont(Kit::font(17, QFont::DemiBold));
    Kit::drawFixedDigits(p, QRectF(0, 106, width(), 26), Qt::AlignHCenter, QString::fromStdString(code_));
    p.setPen(Theme::muted.resolve());
    p.setFont(Kit::font(12, QFont::Medium));
    p.drawText(QRectF(0, 134, width(), 18), Qt::AlignCenter, "Enter in Mirola");
}

// ---- tile row

VantryTileRow::VantryTileRow(VantryView& view, QWidget* parent) : QWidget(parent), view_(view) {
    add_ = new AddDeviceTile(this);
}

// Changes the marks alone, without touching the tiles' devices or positions, so it is much lighter
// than refresh().
void VantryTileRow::refreshMarks(const RecordLook& look) {
    for (auto& [id, tile] : byId_) tile->setMark(look.mark(id));
}

// Goes through the model's devices because byId_ is sorted by id, not in the order on screen. A
// device that has joined since the last refresh has no tile yet and is skipped.
std::vector<VantryTileView*> VantryTileRow::tiles() const {
    std::vector<VantryTileView*> out;
    for (const auto& d : view_.model().devices())
        if (auto it = byId_.find(d.id); it != byId_.end()) out.push_back(it->second);
    return out;
}

// Matches tiles to devices by id. A device that stays keeps its widget, and with it the focus, an
// open menu or a slider being dragged, even when its position changes. Each id should occur once
// among the devices, as the map holds one tile for an id.
void VantryTileRow::refresh() {
    auto& m = view_.model();
    const auto& devices = m.devices();
    const auto on = VantryLook::onProgram(m.vantryActive(), m.scene(), m.seated());
    std::map<std::string, VantryTileView*> next;
    double x = 0;
    int key = 0;
    for (const auto& d : devices) {
        // Keys count from 1 in the order of the devices, so when one leaves, those after it move
        // down by one.
        ++key;
        VantryTileView* tile;
        if (auto it = byId_.find(d.id); it != byId_.end()) {
            tile = it->second;
            // Taking each reused tile out leaves in byId_ just the tiles whose device is gone,
            // which the loop further down removes.
            byId_.erase(it);
        } else {
            tile = new VantryTileView(view_, this);
            tile->show();
        }
        tile->set(d, key, on.count(d.id) > 0);
        tile->setMark(view_.recordLook().mark(d.id));
        tile->move(int(x), 0);
        x += VantryLook::tileWidth + VantryLook::tileGap;
        next[d.id] = tile;
    }
    for (auto& [id, gone] : byId_) {
        gone->hide();
        gone->deleteLater();  // it may be inside its own menu action
    }
    byId_ = std::move(next);
    add_->setVisible(VantryLook::showsAddTile(devices));
    add_->set(m.pairingCode(), m.invite());
    // By now x is one gap past the last tile, or 0 without devices, which is where the add tile
    // belongs.
    add_->move(int(x), 0);
    // The children are placed by hand and no layout measures them, so the row has to set its own
    // size whenever the devices change.
    setFixedSize(int(VantryLook::rowWidth(devices)), int(VantryLook::tileHeight));
}

}  // namespace mirola
