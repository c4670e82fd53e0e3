#pragma once
// The Vantry window under the offscreen platform, on the real model, camera
// pipeline and microphone hub, with two paired phones that post pictures
// once a test asks them to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QTest>

#include "Sources/VantryViews/VantryWindow.h"
#include "tests/Support/QtApp.h"
#include "tests/Support/TwoPhoneVantry.h"

namespace mirola::test {

class VantryWindowRig : public ::testing::Test, protected TwoPhoneVantry {
protected:
    void SetUp() override {
        qtApp();
        // No phone sends yet.
        pairPhones();
        ASSERT_FALSE(HasFatalFailure());
        VantryModel::Environment env = environment();
        env.invite = [](const std::string&) { return std::string(); };  // the add tile's shots carry no QR code
        model = VantryModel::create(env);
        model->start();
        view = std::make_unique<VantryView>(model, VantryRecordSide{}, defaults.get());
        view->resize(880, 840);
        view->show();
    }
    void TearDown() override {
        view.reset();
        tearDown();
    }
    void postBoth() {
        TwoPhoneVantry::postBoth(640, 360);
        main->advance(VantryModel::pollInterval);
    }
    // The tiles' and the program's pictures, as the feed delivers them while the window is open.
    void pictures() {
        model->setWindowOpen(true);
        model->apply();
        feedQueue->runUntilIdle();
        main->runUntilIdle();
    }
    std::vector<std::string> order() const { return model->scene().cameras; }
    // Makes `w`'s window the active one, as a click on it would.
    static bool activate(QWidget& w) {
        w.activateWindow();
        return QTest::qWaitForWindowActive(&w);
    }
    QImage drawn() const { return view->grab().toImage(); }

    std::unique_ptr<VantryView> view;
};

}  // namespace mirola::test
