// Renders the menu panel in its main states to PNG files, with made-up
// readings instead of live services: the pairing code, a live phone, a phone
// with its camera off while two devices send, and the settings page.
//   mirola-panel-shots OUTDIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include "Platform/Dispatch/ManualQueue.h"
#include "Sources/Panel/FrameFeed.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/Panel/MenuPanelModel.h"
#include "Sources/PanelViews/MenuPanelView.h"
#include "Sources/PanelViews/PanelSettingsView.h"
#include "tools/PanelShots/StandIns.h"

using namespace mirola;

namespace {

// What the made-up sources report. main changes the fields between shots and then calls
// refreshState, so one model passes through every state.
struct Scene {
    bool micLive = false;
    std::optional<std::string> talking;
    std::vector<std::string> seated;
    int64_t paired = 0;
    bool setupDone = true;
    bool recording = false;
};

// The pixel pointer is valid only while the QImage lives, so the image goes along in a shared
// pointer. The row length is taken from Qt in bytes: 2880 for a width of 720.
ImageRef picture(int w, int h) {
    auto bytes = std::make_shared<QImage>(lampScene(w, h));
    return std::make_shared<const Image>(bytes, bytes->constBits(), w, h, size_t(bytes->bytesPerLine()), true);
}

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument; otherwise the first argument is the output
    // folder and further ones are not used.
    const bool asked = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    if (argc < 2 || asked) {
        std::fprintf(asked ? stdout : stderr,
                     "usage: mirola-panel-shots OUTDIR\n"
                     "Renders the panel's pictures into OUTDIR as PNG files (on a display, or with\n"
                     "QT_QPA_PLATFORM=offscreen).\n");
        return asked ? 0 : 2;
    }
    // Must exist before any widget is made. It also removes Qt's own options from argv, so the
    // folder is read after it.
    QApplication app(argc, argv);
    const std::filesystem::path out = argv[1];
    // Makes missing parent folders too and accepts an existing folder; other failures throw and
    // end the program.
    std::filesystem::create_directories(out);
    auto main = ManualQueue::create(0, "main");
    StreamServer server(noPictures(), main);
    auto scene = std::make_shared<Scene>();
    PanelSources s;
    // The lambdas hold the shared pointer, not a copy of the values, so each call sees the scene
    // as it is at that moment.
    s.micLive = [scene] { return scene->micLive; };
    s.cable = [] { return PanelCable{}; };
    s.talkingPhoneName = [scene] { return scene->talking; };
    // The talking phone is always "P1", which keeps it distinct from the "P2" seated for the third
    // shot.
    s.talkingPhoneIDs = [scene] { return scene->talking ? std::vector<std::string>{"P1"} : std::vector<std::string>{}; };
    s.seatedDevices = [scene] { return scene->seated; };
    s.pairedCount = [scene] { return scene->paired; };
    s.showCode = [] { return std::string("482913"); };
    s.invite = [](const std::string& code) {
        return MacInvite::link(code, {"Studio", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", {"192.168.1.20"}, 8793});
    };
    s.micDriver = [scene] { return scene->setupDone ? MicDriverStatus::current : MicDriverStatus::missing; };
    s.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
    s.cameraAccess = [] { return CameraAccess::granted; };
    s.recording = [scene] { return scene->recording; };
    s.loginEnabled = [] { return true; };
    s.devices = [] {
        MenuInputs in;
        in.defaultCameraName = "Mirola Camera";
        in.inputs = {{1, "Built-in Microphone", "builtin"}, {2, "Mirola Mic", "mirola"}};
        in.defaultInputID = 2;
        in.defaultInputName = "Mirola Mic";
        in.deviceListed = true;
        return in;
    };
    s.address = [] { return std::string("192.168.1.20"); };
    // s is moved from here, so all its sources must be set before this line.
    auto model = MenuPanelModel::create(std::move(s), server, main);
    MenuPanelActions actions;
    MenuPanelView view(model, actions, "0.3.0");
    view.setFixedTime(4.7);  // the bead halfway down the thread, the waves mid-swell
    view.show();

    auto shoot = [&](const char* name) {
        // Lets Qt handle pending layout and paint events first, so the picture shows the latest
        // change to the model.
        app.processEvents();
        view.grab().save(QString::fromStdString((out / name).string()));
        std::printf("%s\n", (out / name).c_str());
    };

    // The shots build on each other: a field that is not set again keeps its value, so their order
    // matters. In this first one no phone is paired and the microphone driver counts as missing.
    scene->setupDone = false;
    model->setLaunchAtLogin(true);
    model->refreshState(false);
    shoot("panel-pairing.png");

    scene->setupDone = true;
    // Now a phone talks, is paired and has a picture, 720 by 405 and thus 16:9.
    scene->micLive = true;
    scene->talking = "Ann\u2019s iPhone";
    scene->paired = 1;
    model->refreshState(true);
    model->picture().set(picture(720, 405));
    model->pickOrientation(CameraOrientation::horizontal);
    shoot("panel-live.png");

    // micLive and talking stay set from the shot before, so "P2" comes in addition to "P1";
    // clearing the picture below leaves the camera without an image.
    scene->seated = {"P2"};
    model->refreshState(false);
    model->picture().set(nullptr);
    shoot("panel-camera-off-two-devices.png");

    model->setShowingSettings(true);
    main->runUntilIdle();
    // The device details do not have to be there after the first run of the queue, so it is run
    // again every 10 ms, up to 100 times or about a second. The shot is taken even if they never
    // come.
    for (int i = 0; i < 100 && !model->details().cameraDevice; ++i) {
        QThread::msleep(10);
        main->runUntilIdle();
    }
    shoot("panel-settings.png");
    // The list is grabbed as a widget of its own, so this picture holds its full rectangle and not
    // only the part that shows in the panel.
    view.settings()->list()->grab().save(QString::fromStdString((out / "panel-settings-list.png").string()));
    std::printf("%s\n", (out / "panel-settings-list.png").c_str());
    return 0;
}
