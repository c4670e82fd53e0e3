#pragma once
// Pointing at a drawn control and pressing it with real mouse events, and
// what its window looks like idle, hovered and pressed.
#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

namespace mirola::test {

struct TouchLooks {
    QImage idle, hovered, pressed;
    // How much brighter the pixel at `at` is hovered and pressed than idle,
    // in its red channel (the kit's lift adds the same to every channel; read
    // a pixel whose red is well below full, so that nothing is clipped).
    int hoverLift(QPoint at) const { return hovered.pixelColor(at).red() - idle.pixelColor(at).red(); }
    int pressLift(QPoint at) const { return pressed.pixelColor(at).red() - idle.pixelColor(at).red(); }
};

// The pointer goes to `control`'s centre, presses and releases there (so the
// control acts), then leaves for `away`, a point of `top` over no control
// (unless the control closed its window).
inline TouchLooks touch(QWidget& top, QWidget& control, QPoint away = {1, 1}) {
    auto look = [&] {
        QApplication::processEvents();
        return top.grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    const QPoint centre = control.rect().center();
    QTest::mouseMove(&top, away);
    TouchLooks looks;
    looks.idle = look();
    QTest::mouseMove(&control, centre);
    looks.hovered = look();
    QTest::mousePress(&control, Qt::LeftButton, {}, centre);
    looks.pressed = look();
    QTest::mouseRelease(&control, Qt::LeftButton, {}, centre);
    if (top.isVisible()) QTest::mouseMove(&top, away);
    QApplication::processEvents();
    return looks;
}

}  // namespace mirola::test
