#pragma once
// What the window tests share: one application object, pumping its events,
// and saving a window's picture when MIROLA_WINDOW_SHOTS names a folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include "tests/Support/QtApp.h"

namespace mirola::windowtest {

inline QApplication& app() { return test::qtApp(); }

inline void pump() { QApplication::processEvents(); }

inline QImage render(QWidget& w) {
    pump();
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

inline void shoot(QWidget& w, const std::string& name) {
    const char* dir = std::getenv("MIROLA_WINDOW_SHOTS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    render(w).save(QString::fromStdString((std::filesystem::path(dir) / name).string()));
}

// How far a pixel is from a colour, the largest channel difference.
inline int distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

}  // namespace mirola::windowtest
