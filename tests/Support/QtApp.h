#pragma once
// The one application object of a Qt test binary (the offscreen platform
// comes from the test's environment), and running its events until
// something holds.
#include <errno.h>

#include <chrono>

#include <QApplication>

namespace mirola::test {

// Made on first use and kept for the life of the process; a binary whose
// tests each ask for it gets the same one.
inline QApplication& qtApp() {
    if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance())) return *a;
    static int argc = 1;
    static char* argv[] = {program_invocation_name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Processes events until pred holds or `seconds` pass.
template <class Pred>
bool pumpUntil(Pred pred, double seconds = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace mirola::test
