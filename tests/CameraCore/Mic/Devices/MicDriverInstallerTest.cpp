/*
 * Exercises the microphone driver's installer, from comparing versions to putting a plug-in bundle
 * on disk and taking it away again. The fixture lays out a small source bundle in a test directory
 * and hands its digest to the installer. Some tests then run the real helper script as a process,
 * others feed made-up results through a fake runner. Phases move on a queue whose clock the test
 * advances by hand, so an expected phase holds just for the queue time passed so far. The last
 * tests compare bundles by content and by digest.
 */
#include "CameraCore/Mic/Devices/MicDriverInstaller.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceFixture.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;

using Kind = MicInstallPhase::Kind;

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The stream is a temporary, so it is closed, and the content on
// disk, when the statement ends.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

TEST(MicDriverPolicyTest, Status) {
    using S = MicDriverStatus;
    // Number parts compare as numbers: 1.9 is older than 1.10 because 9 < 10, though as text it
    // would sort after it. A leading zero changes nothing, so 01.10 is ahead of 1.9. An installed
    // version newer than the bundled one counts as current, and so does an installed one with no
    // bundle to compare.
    struct Case {
        std::optional<std::string> installed, bundled;
        S status;
    } cases[] = {
        {"1.9", "1.10", S::older},       {"2.0", "2.0", S::current},     {std::nullopt, std::nullopt, S::notBundled},
        {"1.0", std::nullopt, S::current}, {std::nullopt, "1.0", S::missing}, {"2.1", "2.0", S::current},
        {"1.2", "1.2.1", S::older},      {"01.10", "1.9", S::current},   {"1.0b", "1.0c", S::older},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicDriverPolicy::status(c.installed, c.bundled), c.status)
            << c.installed.value_or("-") << " vs " << c.bundled.value_or("-");
    }
}

class MicDriverInstallerTest : public testing::DeviceFixture {
protected:
    MicDriverInstallerTest() {
        // Quotes, blanks and shell syntax in the path reach the helper as one word.
        source_ = dir_ / "it's the \"app\" $(touch pwned)" / "MirolaMic.driver";
        write(source_ / "Contents" / "Info.json", R"({"CFBundleVersion": "1.10", "name": "MirolaMic.driver"})");
        // The literal is split after \x7f because E is a hex digit and would be read into the
        // escape. 27 is the whole length: 4 bytes up to ELF, then 23 of text. The text holds the
        // ring's name, yet reinstalling over this plug-in must not count as a conflict with
        // itself.
        write(source_ / "Contents" / "libMirolaMic.so", std::string("\x7f" "ELF ring orvanex_audio.shm", 27));
        write(source_ / "Contents" / "Resources" / "a name with spaces", "x");
        // Not created here: the first install starts without a plug-in folder.
        folder_ = dir_ / "Plug-Ins; rm -rf ~" / "HAL";
        // The digest is that of the bundle as it stands now. A test that changes source_ later
        // leaves settings_ with the former digest.
        settings_ = {source_, bundleDigestHex(source_).value(), folder_,
                     fs::path(MIROLA_MIC_DEVICES_SOURCE) / "mirola-mic-helper.sh", false};
    }

    // The runner decides whether a real process or a scripted answer follows. The callback writes
    // to the fixture, so phases_ gathers the phases of each installer made here during one test,
    // in order.
    std::shared_ptr<MicDriverInstaller> make(std::shared_ptr<PrivilegedRunner> runner) {
        auto installer = MicDriverInstaller::create(settings_, queue_, std::move(runner), AudioHAL(sys_));
        installer->setOnPhase([this](const MicInstallPhase& p) { phases_.push_back(p.kind); });
        return installer;
    }
    // Runs the queue until the helper (a real process) has answered.
    void settle(MicDriverInstaller& installer) {
        queue_->advance(0.1);
        // The process runs in real time while the queue stands still, hence the sleeps. The wait
        // ends after at most 2000 × 5 ms, about 10 s, and returns quietly; the caller's check of
        // the phase then fails.
        for (int i = 0; i < 2000 && installer.phase().kind == Kind::waitingForPassword; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            queue_->runUntilIdle();
        }
    }

    fs::path source_, folder_;
    MicDriverInstaller::Settings settings_;
    std::shared_ptr<ManualQueue> queue_ = ManualQueue::create();
    std::vector<Kind> phases_;
};

// Goes once through the installer's life with real files: missing, installed, found up to date,
// reinstalled by force, removed.
TEST_F(MicDriverInstallerTest, InstallsTheBuiltBundleWithTheRealHelper) {
    auto installer = make(std::make_shared<PkexecRunner>());
    EXPECT_EQ(installer->status(), MicDriverStatus::missing);
    installer->install(false);
    EXPECT_EQ(installer->phase().kind, Kind::waitingForPassword);
    settle(*installer);
    ASSERT_EQ(installer->phase().kind, Kind::restartingSound);
    const auto installed = folder_ / "MirolaMic.driver";
    EXPECT_EQ(readAll(installed / "Contents" / "libMirolaMic.so"), readAll(source_ / "Contents" / "libMirolaMic.so"));
    EXPECT_EQ(bundleDigestHex(installed), settings_.bundledDigestHex);
    struct stat st;
    ASSERT_EQ(stat((installed / "Contents").c_str(), &st), 0);
    // 022 masks the write bits of group and others: mode 755 gives 0, while 775 would give 020.
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(installer->status(), MicDriverStatus::current);
    // Had a shell expanded the source path, its touch would have left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("pwned"));
    // No staging folder is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

    // The device is there at once: still only the fourth check counts.
    sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
    // Checks come a second apart: at 3.5 s three are done, and the further 0.5 s brings the
    // fourth.
    queue_->advance(3.5);
    EXPECT_EQ(installer->phase().kind, Kind::restartingSound);
    queue_->advance(0.5);
    EXPECT_EQ(installer->phase().kind, Kind::idle);

    // Up to date: an unforced install asks for nothing; a forced one reinstalls.
    installer->install(false);
    EXPECT_EQ(installer->phase().kind, Kind::idle);
    installer->install(true);
    settle(*installer);
    EXPECT_EQ(installer->phase().kind, Kind::restartingSound);
    // Long enough for all sixteen checks, so the reinstall is over before the removal starts.
    queue_->advance(16);
    installer->remove();
    settle(*installer);
    // Removing ends at idle straight away, with no wait for the device list.
    EXPECT_EQ(installer->phase().kind, Kind::idle);
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(MicDriverInstallerTest, RefusalsLeaveTheInstalledPlugInAlone) {
    write(folder_ / "MirolaMic.driver" / "Contents" / "Info.json", R"({"CFBundleVersion": "1.9"})");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        MicInstallPhase phase;
    } cases[] = {
        {"another plug-in reads the ring",
         [&] { write(folder_ / "Other Mic.driver" / "Contents" / "libother.so", "..orvanex_audio.."); },
         MicInstallPhase::failed({MicInstallFailure::Kind::conflict, "Other Mic.driver"})},
        {"bundle changed after the build",
         [&] {
             // The cases share one fixture and build on each other, so the conflicting plug-in has
             // to go or it would still be there for this case.
             fs::remove_all(folder_ / "Other Mic.driver");
             // The digest was taken in the constructor, so the bundle no longer matches it.
             write(source_ / "Contents" / "libMirolaMic.so", "evil");
         },
         MicInstallPhase::failed({MicInstallFailure::Kind::other, {}})},
        {"bundle holding a link", [&] { fs::create_symlink("/etc/shadow", source_ / "Contents" / "link"); },
         MicInstallPhase::failed({MicInstallFailure::Kind::other, {}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto installer = make(std::make_shared<PkexecRunner>());
        // The versions alone decide here, 1.9 against 1.10, so the unforced install goes ahead and
        // meets the refusal.
        EXPECT_EQ(installer->status(), MicDriverStatus::older);
        installer->install(false);
        settle(*installer);
        EXPECT_EQ(installer->phase(), c.phase);
        EXPECT_EQ(MicDriverInstaller::version(folder_ / "MirolaMic.driver"), "1.9");
    }
}

TEST_F(MicDriverInstallerTest, HelperChecksItsOwnCopy) {
    // Run by hand with a digest that does not match: nothing moves into place.
    write(folder_ / "MirolaMic.driver" / "Contents" / "Info.json", "old");
    // Calls the helper directly, past the installer, so that the refusal comes from the helper
    // itself.
    const auto r = PkexecRunner().runAndWait(
        {settings_.helper, MicDriverScript::install(source_, folder_, std::string(64, '0')), false});
    EXPECT_EQ(r.outcome, PrivilegedOutcome::failed);
    // A status of its own for a wrong digest; a conflict is 64, as the table in PhaseMachine
    // shows.
    EXPECT_EQ(r.exitStatus, 65);
    EXPECT_EQ(readAll(folder_ / "MirolaMic.driver" / "Contents" / "Info.json"), "old");
    const auto relative = PkexecRunner().runAndWait({settings_.helper, {"remove", "relative/folder"}, false});
    EXPECT_EQ(relative.exitStatus, 2);
}

TEST_F(MicDriverInstallerTest, PhaseMachine) {
    auto runner = std::make_shared<FakePrivilegedRunner>();
    auto installer = make(runner);
    // Holds each answer back until finishNext, which keeps the first request open while the second
    // install call comes in.
    runner->setAnswerAtOnce(false);
    installer->install(true);
    installer->install(true);  // the prompt is up: ignored
    queue_->advance(0.1);
    EXPECT_EQ(runner->requests().size(), 1u);
    const auto request = runner->requests()[0];
    EXPECT_EQ(request.program, settings_.helper);
    EXPECT_FALSE(request.elevate);
    EXPECT_EQ(request.arguments, MicDriverScript::install(source_, folder_, settings_.bundledDigestHex));

    // For a conflict the name shown is the path's .driver folder, Old.driver here, or a general
    // wording when the text holds none. A cancelled prompt is no failure and leads back to idle. A
    // runner that never started is logged with 0, not with its -1. A null line means the log is
    // not checked.
    struct Case {
        PrivilegedResult result;
        MicInstallPhase phase;
        const char* line;
    } cases[] = {
        {{PrivilegedOutcome::cancelled, 126, ""}, MicInstallPhase::idle(), nullptr},
        {{PrivilegedOutcome::failed, 64, "/lib/x/Plug-Ins/HAL/Old.driver/Contents/old.so\n"},
         MicInstallPhase::failed({MicInstallFailure::Kind::conflict, "Old.driver"}),
         "Mirola mic: administrator script failed, 64: /lib/x/Plug-Ins/HAL/Old.driver/Contents/old.so"},
        {{PrivilegedOutcome::failed, 64, "no bundle here"},
         MicInstallPhase::failed({MicInstallFailure::Kind::conflict, "another plug-in"}), nullptr},
        {{PrivilegedOutcome::failed, 1, "cp: no space"}, MicInstallPhase::failed({MicInstallFailure::Kind::other, {}}),
         "Mirola mic: administrator script failed, 1: cp: no space"},
        {{PrivilegedOutcome::notStarted, -1, ""}, MicInstallPhase::failed({MicInstallFailure::Kind::other, {}}),
         "Mirola mic: administrator script failed, 0: "},
    };
    // The first case answers the request already open from above; each later one needs an install
    // of its own.
    bool first = true;
    for (const auto& c : cases) {
        if (!first) {
            installer->install(true);  // a failed or idle phase may start again
            queue_->advance(0.1);
        }
        first = false;
        // A new capture for each case, so a line logged by an earlier one cannot satisfy this one.
        log::CaptureLines lines;
        runner->queueResult(c.result);
        ASSERT_TRUE(runner->finishNext());
        queue_->runUntilIdle();
        EXPECT_EQ(installer->phase(), c.phase) << c.result.errorText;
        if (c.line) {
            EXPECT_TRUE(lines.contains(c.line)) << c.line;
        }
    }

    // Installed, but the device never shows: failed after sixteen checks.
    installer->install(true);
    queue_->advance(0.1);
    // With no result queued the fake reports success, which leads on to the sound restart.
    runner->finishNext();
    queue_->runUntilIdle();
    EXPECT_EQ(installer->phase().kind, Kind::restartingSound);
    queue_->advance(15.5);
    EXPECT_EQ(installer->phase().kind, Kind::restartingSound);
    // 15.5 + 1 = 16.5 s, past the sixteenth check at 16 s.
    queue_->advance(1);
    EXPECT_EQ(installer->phase(), MicInstallPhase::failed({MicInstallFailure::Kind::notListed, {}}));
    EXPECT_EQ(phases_.back(), Kind::failed);
}

// Plug-ins that carry no version (the one built here) are told apart by
// content, and the status follows every change of the installed copy, also
// one made after a look found both copies long unchanged.
TEST_F(MicDriverInstallerTest, PlugInsWithoutAVersionAreToldByContent) {
    write(source_ / "Contents" / "Info.json", R"({"name": "MirolaMic.driver"})");
    // The rewritten library keeps this length, so a comparison of sizes would miss the change.
    const std::string code = readAll(source_ / "Contents" / "libMirolaMic.so");
    struct Case {
        const char* what;
        std::function<void(const fs::path& installed)> change;
        MicDriverStatus status;
    } cases[] = {
        {"nothing changed", [](const fs::path&) {}, MicDriverStatus::current},
        {"its code rewritten in place",
         [&](const fs::path& installed) { write(installed / "Contents" / "libMirolaMic.so", std::string(code.size(), 'x')); },
         MicDriverStatus::older},
        {"a file more", [](const fs::path& installed) { write(installed / "Contents" / "extra", ""); },
         MicDriverStatus::older},
        {"a file less", [](const fs::path& installed) { fs::remove(installed / "Contents" / "Resources" / "a name with spaces"); },
         MicDriverStatus::older},
        {"copied anew from the same",
         [&](const fs::path& installed) {
             // New files with new times but the same content: these alone must not make the copy
             // count as older.
             fs::remove_all(installed);
             fs::copy(source_, installed, fs::copy_options::recursive);
         },
         MicDriverStatus::current},
    };
    const auto folderOf = [&](const Case& c) { return dir_ / "installed" / c.what; };
    // All copies are made before the wait below, so one wait ages them all. Each case has its own
    // folder and cannot disturb another.
    for (const auto& c : cases) {
        fs::create_directories(folderOf(c));
        fs::copy(source_, folderOf(c) / MicDriverScript::bundleName, fs::copy_options::recursive);
    }
    // As an installed plug-in's files are, long unchanged when first looked at.
    ASSERT_TRUE(test::waitFor(
        [&] {
            for (const auto& bundles : {source_, dir_ / "installed"})
                for (const auto& f : fs::recursive_directory_iterator(bundles)) {
                    struct stat st;
                    // The change time moves with each write and cannot be set back by the usual
                    // calls, so the test has to wait until the files really are 4 s old.
                    if (::lstat(f.path().c_str(), &st) != 0 || std::time(nullptr) - st.st_ctime < 4) return false;
                }
            return true;
        },
        30));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = settings_;
        settings.pluginFolder = folderOf(c);
        auto installer = MicDriverInstaller::create(settings, queue_, std::make_shared<FakePrivilegedRunner>(), AudioHAL(sys_));
        // This first look comes before the change, so an answer remembered from it would show up
        // as a wrong status below.
        ASSERT_EQ(installer->status(), MicDriverStatus::current);
        c.change(installer->installedPath());
        EXPECT_EQ(installer->status(), c.status);
        // Asked a second time because the answer must also hold once the changed copy has been
        // looked at.
        EXPECT_EQ(installer->status(), c.status);
    }
}

TEST_F(MicDriverInstallerTest, DigestAgreesWithTheBuildScript) {
    // Names chosen to show differences in order: B sorts before a by bytes, but after it in many
    // locales. The empty file and the empty folder must be treated alike on both sides too.
    write(source_ / "B", "upper");
    write(source_ / "a" / "nested", "lower");
    write(source_ / "empty", "");
    fs::create_directories(source_ / "empty folder");
    const auto out = dir_ / "digest.cpp";
    // The runner serves here as a plain way to start a process. CMake needs the -D values before
    // -P for the script to see them.
    const auto run = PkexecRunner().runAndWait({MIROLA_CMAKE_COMMAND,
                                                {"-DBUNDLE=" + source_.string(), "-DHELPER=h", "-DOUT=" + out.string(),
                                                 "-P", MIROLA_MIC_DEVICES_SOURCE "/DigestBundle.cmake"},
                                                false});
    ASSERT_EQ(run.outcome, PrivilegedOutcome::succeeded) << run.errorText;
    const std::string generated = readAll(out);
    const auto digest = bundleDigestHex(source_);
    ASSERT_TRUE(digest);
    EXPECT_NE(generated.find("bundleDigestHex = \"" + *digest + "\""), std::string::npos) << generated;
    // The path lands in a C++ string literal, so its quotes must come out escaped and the rest
    // unchanged.
    EXPECT_NE(generated.find(R"(it's the \"app\" $(touch pwned))"), std::string::npos) << generated;

    write(source_ / "a" / "nested", "changed");
    EXPECT_NE(bundleDigestHex(source_), digest);
    // A folder that is not there gives no digest, rather than the digest of an empty bundle.
    EXPECT_FALSE(bundleDigestHex(dir_ / "nowhere"));
}

}  // namespace
}  // namespace mirola
