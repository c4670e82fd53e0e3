// Renders the setup wizard at each of its five steps to PNG files, with
// made-up readings instead of live services: a phone not yet seen, the app
// outside its installed folder, the camera waiting for the user's OK, the
// microphone waiting for the password, and the call step.
//   mirola-setup-shots OUTDIR
#include <cstdio>
#include <filesystem>
#include <memory>

#include <QApplication>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/FrameFeed.h"
#include "Sources/Panel/SetupModel.h"
#include "Sources/PanelViews/SetupView.h"
#include "Sources/Tray/TrayUi.h"
#include "tools/PanelShots/StandIns.h"

using namespace mirola;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mirola-setup-shots OUTDIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setWindowIcon(appIcon());
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    auto main = ManualQueue::create(0, "main");
    StreamServer server(noPictures(), main);
    struct Readings {
        ActivationSnapshot camera{ActivationState::needsApproval, std::nullopt};
        MicDriverStatus mic = MicDriverStatus::missing;
        MicInstallPhase phase;
        std::function<void(const MicInstallPhase&)> sink;
    };
    auto r = std::make_shared<Readings>();
    SetupSources s;
    s.micStatus = [r] { return r->mic; };
    s.activation = [r] { return r->camera; };
    s.cameraAccess = [] { return CameraAccess::granted; };
    s.phoneHeard = [] { return false; };
    s.watchPhase = [r](std::function<void(const MicInstallPhase&)> f) {
        r->sink = f;
        f(r->phase);
        return std::make_shared<int>(0);
    };
    auto model = SetupModel::create(std::move(s), server, main, true, false);
    SetupView view(model, SetupActions{});
    view.setFixedTime(4.7);
    view.show();
    model->startUpdating(std::nullopt);
    main->runUntilIdle();

    auto shoot = [&](int step, const char* name) {
        model->setOpen(step);
        app.processEvents();
        view.grab().save(QString::fromStdString((out / name).string()));
        std::printf("%s\n", (out / name).c_str());
    };
    shoot(1, "setup-1-phone-app.png");
    shoot(2, "setup-2-mac-app.png");
    shoot(3, "setup-3-camera-approval.png");
    r->sink(MicInstallPhase{MicInstallPhase::Kind::waitingForPassword, {}});
    shoot(4, "setup-4-microphone-password.png");
    shoot(5, "setup-5-pick-in-call.png");
    return 0;
}
