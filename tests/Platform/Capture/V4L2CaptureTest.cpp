/*
 * Checks camera listing, opening and reading, partly on a made-up device tree and partly on
 * whatever camera the machine has. The fixture builds sysfs entries and device nodes in a temp
 * folder, and hands the capture system a probe that answers from a map and counts its calls, so a
 * test can tell a cached listing from a new look at a node. The tests then plug and unplug nodes
 * and compare what devices() returns at each step. The last two tests follow a stream through
 * open, start and read, once on real hardware and once on the fake system.
 */
#include "Platform/Capture/V4L2Capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Platform/Capture/FakeCapture.h"
#include "Platform/Dispatch/ActivityBell.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

// A sysfs tree with the files V4L2 nodes have, in a temp folder.
class FakeSysfs : public ::testing::Test {
protected:
    // The process id and the test name keep test processes running side by side out of each
    // other's folders. Anything left there under the same name is cleared first, and both folders
    // exist before a test builds its system.
    void SetUp() override {
        root = fs::temp_directory_path() / ("mirola-sysfs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "class" / "video4linux");
        fs::create_directories(root / "dev");
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    // A USB camera interface at devices/.../usb1/<port>/<port>:1.0
    void usbNode(const std::string& node, const std::string& port, const std::string& removable, int index,
                 const std::string& dev) {
        // Vendor and product are the same for every camera made here, so only the port tells two
        // of them apart. Calls with the same port share one interface folder, which is how video0
        // and video1 become two nodes of one camera.
        fs::path usb = root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / port;
        write(usb / "idVendor", "046d");
        write(usb / "idProduct", "0825");
        write(usb / "removable", removable);
        fs::path iface = usb / (port + ":1.0");
        fs::create_directories(iface);
        link(node, iface, index, dev);
    }
    // The device node is written last, so by the time it shows up its sysfs entry is complete.
    // Creating the symlink throws if the entry still has one, so a node name can be used again
    // only after its sysfs entry was removed.
    void link(const std::string& node, const fs::path& device, int index, const std::string& dev) {
        fs::path dir = root / "class" / "video4linux" / node;
        write(dir / "name", "sysfs name " + node);
        write(dir / "index", std::to_string(index));
        write(dir / "dev", dev);
        fs::create_directory_symlink(device, dir / "device");
        write(root / "dev" / node, "");
    }
    // As the kernel unplugs: the node goes first, the sysfs entry after.
    void unplug(const std::string& node) {
        fs::remove(root / "dev" / node);
        fs::remove_all(root / "class" / "video4linux" / node);
    }
    // The probe holds a pointer to the fixture, so the system must not outlive the test. It looks
    // in answers when it is called, so an answer may be added after the system is made; a node
    // without one gets a default Probe, standing for a node that could not be opened.
    V4L2CaptureSystem system() {
        V4L2CaptureSystem::Options o;
        o.sysfs = root;
        o.dev = root / "dev";
        o.probe = [this](const fs::path& node) {
            probes[node.filename().string()]++;
            auto it = answers.find(node.filename().string());
            return it == answers.end() ? V4L2CaptureSystem::Probe{} : it->second;
        };
        return V4L2CaptureSystem(o);
    }

    fs::path root;
    std::map<std::string, V4L2CaptureSystem::Probe> answers;
    std::map<std::string, int> probes;
};

TEST_F(FakeSysfs, ListsCamerasByBusAndProbesEachNodeOnce) {
    usbNode("video0", "1-5", "fixed", 0, "81:0");      // laptop's own camera
    usbNode("video1", "1-5", "fixed", 1, "81:1");      // its metadata node
    usbNode("video2", "1-2", "removable", 0, "81:2");  // plugged-in camera
    fs::path pci = root / "devices" / "pci0000:00" / "0000:00:05.0";
    fs::create_directories(pci);
    link("video10", pci, 0, "81:10");  // camera on an internal bus
    fs::path virt = root / "devices" / "virtual" / "video4linux" / "video3";
    fs::create_directories(virt);
    link("video3", virt, 0, "81:3");  // loopback device
    link("video4", virt, 0, "81:4");  // loopback device we may not open
    answers["video0"] = {true, true, "uvcvideo", "Integrated Camera"};
    answers["video1"] = {true, false, "uvcvideo", "Integrated Camera"};
    answers["video2"] = {true, true, "uvcvideo", "HD Webcam C270"};
    answers["video10"] = {true, true, "ipu6", "IPU6 Camera"};
    answers["video3"] = {true, true, "v4l2 loopback", "Mirola Camera"};

    auto sys = system();
    auto list = sys.devices();
    // Six nodes give five cameras, because video1 answers that it does not capture. The order goes
    // by number: 0, 2, 3, 4, 10, where sorting the names as text would put video10 ahead of
    // video2.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].node, (root / "dev" / "video0").string());
    EXPECT_EQ(list[0].name, "Integrated Camera");
    EXPECT_EQ(list[0].bus, CaptureBus::builtIn);
    EXPECT_EQ(list[0].modelID, "usb:046d:0825");
    EXPECT_EQ(list[1].name, "HD Webcam C270");
    EXPECT_EQ(list[1].bus, CaptureBus::external);
    EXPECT_NE(list[0].uniqueID, list[1].uniqueID);
    EXPECT_EQ(list[2].name, "Mirola Camera");
    EXPECT_EQ(list[2].bus, CaptureBus::software);
    EXPECT_EQ(list[3].name, "sysfs name video4") << "not openable: listed under its sysfs name";
    EXPECT_EQ(list[4].name, "IPU6 Camera");
    EXPECT_EQ(list[4].bus, CaptureBus::builtIn);

    // The counts include video1 and video4, so a node that is no camera, or that gave no answer,
    // is remembered as well and not probed again.
    EXPECT_EQ(sys.devices(), list);
    for (const auto& [node, count] : probes) EXPECT_EQ(count, 1) << node << " opened on every listing";

    // Unplugged and another device on the same node number: asked again.
    unplug("video2");
    EXPECT_EQ(sys.devices().size(), 4u);
    // Node name and device number are the same as before and only the port differs, 1-3 instead of
    // 1-2. The old answer must not be reused, hence a second probe.
    usbNode("video2", "1-3", "removable", 0, "81:2");
    EXPECT_EQ(sys.devices().size(), 5u);
    EXPECT_EQ(probes["video2"], 2);
}

// The list is read again only after the device folder changed, and for a
// few listings after that, since sysfs lags behind the node on an unplug.
TEST_F(FakeSysfs, ListsAgainWhenAVideoNodeComesOrGoes) {
    usbNode("video0", "1-2", "removable", 0, "81:0");
    answers["video0"] = {true, true, "uvcvideo", "HD Webcam C270"};
    auto sys = system();
    ASSERT_EQ(sys.devices().size(), 1u);

    fs::remove(root / "dev" / "video0");
    EXPECT_EQ(sys.devices().size(), 1u) << "sysfs still lists it";
    // Nothing in the device folder changes at this step. The listing still drops to 0 because it
    // falls within the few rereads that follow the node's removal.
    fs::remove_all(root / "class" / "video4linux" / "video0");
    EXPECT_EQ(sys.devices().size(), 0u);

    usbNode("video0", "1-3", "removable", 0, "81:0");
    EXPECT_EQ(sys.devices().size(), 1u);
    // Other device nodes do not matter.
    for (int i = 0; i < V4L2CaptureSystem::settleListings; ++i) sys.devices();
    // The loop above used up those rereads, so the list now rests. Taking away the sysfs entry
    // makes a reread visible: it would give 0, while the kept list still gives 1 although the
    // folder gained ttyS0.
    write(root / "dev" / "ttyS0", "");
    fs::remove_all(root / "class" / "video4linux" / "video0");
    EXPECT_EQ(sys.devices().size(), 1u) << "listed again without a node changing";
    fs::remove(root / "dev" / "video0");
    EXPECT_EQ(sys.devices().size(), 0u);
}

// A poller that stopped is told when a camera comes, with nobody listing,
// and once more when sysfs has had time to settle.
TEST_F(FakeSysfs, AVideoNodeComingWakesAStoppedPoller) {
    auto sys = system();
    ASSERT_TRUE(sys.devices().empty());
    auto main = ManualQueue::create();
    int woken = 0;
    auto wake = main->makeSignal([&] { ++woken; });
    // n is the total since the test began, not an increase. It is compared for equality, so a
    // count that jumps past n does not pass.
    auto wokenAfter = [&](int n) {
        return test::waitFor([&] {
            main->runUntilIdle();
            return woken == n;
        });
    };
    ActivityBell::shared().await(wake);
    usbNode("video0", "1-2", "removable", 0, "81:0");
    ASSERT_TRUE(wokenAfter(1));
    ActivityBell::shared().await(wake);
    EXPECT_TRUE(wokenAfter(2)) << "settled";
    answers["video0"] = {true, true, "uvcvideo", "HD Webcam C270"};
    EXPECT_EQ(sys.devices().size(), 1u);
    // The bell is shared beyond this test, while the signal's callback refers to the local woken,
    // so the signal is taken back before that goes out of scope.
    ActivityBell::shared().forget(wake);
}

TEST_F(FakeSysfs, OpeningAnUnlistedOrVanishedCamera) {
    // The tree holds no nodes, so no listing can contain this ID, and open answers gone rather
    // than a general failure.
    auto sys = system();
    EXPECT_EQ(sys.open("usb:1-9:046d:0825:0").error, CaptureError::gone);
}

TEST(V4L2Errors, MapToStates) {
    EXPECT_EQ(V4L2CaptureSystem::errorOf(EACCES), CaptureError::denied);
    EXPECT_EQ(V4L2CaptureSystem::errorOf(EPERM), CaptureError::denied);
    EXPECT_EQ(V4L2CaptureSystem::errorOf(EBUSY), CaptureError::busy);
    EXPECT_EQ(V4L2CaptureSystem::errorOf(ENODEV), CaptureError::gone);
    // EIO belongs to none of the groups above and comes out as failed.
    EXPECT_EQ(V4L2CaptureSystem::errorOf(EIO), CaptureError::failed);
}

// Whatever camera this machine has, through the real driver.
TEST(V4L2Real, CapturesFromAPresentCamera) {
    V4L2CaptureSystem sys;
    auto list = sys.devices();
    // Points into list, which must stay alive and unchanged while it is used. The loop does not
    // break, so the last camera that is not a software one is taken.
    const CaptureDeviceInfo* usable = nullptr;
    for (const auto& d : list)
        if (d.bus != CaptureBus::software) usable = &d;
    if (!usable) GTEST_SKIP() << "no camera on this machine";
    auto opened = sys.open(usable->uniqueID);
    // No permission, or another program holding the camera, is a matter of the machine and skips
    // the test; any other error fails it below.
    if (opened.error == CaptureError::denied || opened.error == CaptureError::busy)
        GTEST_SKIP() << "camera " << rawValue(opened.error);
    ASSERT_EQ(opened.error, CaptureError::none);
    auto modes = opened.stream->modes();
    ASSERT_FALSE(modes.empty());
    ASSERT_EQ(opened.stream->start(modes.front(), std::nullopt), CaptureError::none);
    ASSERT_GE(opened.stream->fd(), 0);
    int frames = 0;
    // Stops at the first frame. With 20 ms of sleep after each empty read, 200 tries allow a slow
    // camera about 4 seconds to deliver.
    for (int i = 0; i < 200 && frames == 0; ++i) {
        auto r = opened.stream->read([&](const CaptureFrame& f) {
            EXPECT_GT(f.bytes.size(), 0u);
            frames++;
        });
        ASSERT_NE(r, CaptureStream::Read::failed);
        if (r == CaptureStream::Read::none) ::usleep(20000);
    }
    EXPECT_GT(frames, 0);
}

TEST(FakeCapture, DescriptorReadableWhilePicturesWait) {
    auto fake = FakeCaptureSystem::create();
    FakeCaptureSystem::Camera cam;
    cam.info.uniqueID = "a";
    cam.modes = {{fourccYUYV, 4, 2, 30, 30}};
    fake->setCameras({cam});
    auto opened = fake->open("a");
    ASSERT_EQ(opened.error, CaptureError::none);
    // An opened stream has no descriptor until start, so a caller must not wait on it before then.
    EXPECT_EQ(opened.stream->fd(), -1);
    ASSERT_EQ(opened.stream->start(cam.modes[0], 30.0), CaptureError::none);
    ASSERT_TRUE(fake->push("a", {cam.modes[0], 8, std::vector<uint8_t>(16, 0x80)}));
    int seen = 0;
    EXPECT_EQ(opened.stream->read([&](const CaptureFrame& f) { seen += int(f.bytes.size()); }), CaptureStream::Read::frame);
    // A picture of 4 by 2 pixels at two bytes each is 16 bytes, all handed over in a single read.
    // The next read finds none, since a picture is delivered once.
    EXPECT_EQ(seen, 16);
    EXPECT_EQ(opened.stream->read([&](const CaptureFrame&) {}), CaptureStream::Read::none);
    // A broken stream reads as failed, not as none, so a reader can tell a lost camera from one
    // that has no picture yet.
    fake->breakStream("a");
    EXPECT_EQ(opened.stream->read([&](const CaptureFrame&) {}), CaptureStream::Read::failed);
}

}  // namespace
}  // namespace mirola
