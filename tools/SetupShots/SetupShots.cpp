// Renders the setup wizard at each of its five steps to PNG files, with
// made-up readings instead of live services: a phone not yet seen, a copy
// running outside its installed folder, the camera not turned on yet, the
// microphone not added yet, and the call step.
//   mirola-setup-shots OUTDIR
#include <cstdio>
#include <cstring>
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
    const bool asked = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (argc < 2 || asked) {
        std::fprintf(asked ? stdout : stderr,
                     "usage: mirola-setup-shots OUTDIR\n"
                     "Renders the setup window's pictures into OUTDIR as PNG files (on a display, or with\n"
                     "QT_QPA_PLATFORM=offscreen).\n");
        return asked ? 0 : 2;
    }
    QApplication app(argc, argv);
    QApplication::setWindowIcon(appIcon());
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    auto main = ManualQueue::create(0, "main");
    StreamServer server(noPictures(), main);
    struct Readings {
        ActivationSnapshot camera{ActivationState::notInstalled, std::nullopt};
        MicDriverStatus mic = MicDriverStatus::missing;
        MicInstallPhase phase;
        std::function<void(const MicInstallPhase&)> sink;
    };
    auto r = std::make_shared<Readings>();
    auto sources = [r] {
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
        return s;
    };
    // The installed copy, and one started from a build tree.
    auto installed = SetupModel::create(sources(), server, main, false, false);
    auto misplaced = SetupModel::create(sources(), server, main, true, false);

    auto shoot = [&](const std::shared_ptr<SetupModel>& model, int step, const char* name) {
        SetupView view(model, SetupActions{});
        view.setFixedTime(4.7);
        view.show();
        model->startUpdating(step);
        main->runUntilIdle();
        app.processEvents();
        view.grab().save(QString::fromStdString((out / name).string()));
        model->stopUpdating();
        std::printf("%s\n", (out / name).c_str());
    };
    shoot(installed, 1, "setup-1-phone-app.png");
    shoot(misplaced, 2, "setup-2-outside-install-folder.png");
    shoot(installed, 3, "setup-3-camera.png");
    shoot(installed, 4, "setup-4-microphone.png");
    shoot(installed, 5, "setup-5-pick-in-call.png");
    return 0;
}
