#pragma once
// A folder on a real FUSE mount that refuses renames with flags (and, when
// asked, hard links), served by the mirola_fuse_folder helper in its own
// process. Where the helper was not built or FUSE cannot mount here,
// `skipWhy()` says why and the test skips.
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/Support/ChildProcess.h"

namespace mirola::test {

class FuseFolder {
public:
    static constexpr long fuseMagic = 0x65735546;

    // `helper` is the helper's path, empty when it was not built.
    FuseFolder(const std::string& helper, const std::filesystem::path& under, bool links) {
        namespace fs = std::filesystem;
        if (helper.empty()) {
            skipWhy_ = "the FUSE helper is not built (libfuse3-dev was missing)";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            skipWhy_ = "/dev/fuse cannot be opened here";
            return;
        }
        backing_ = under / "backing";
        mount_ = under / "mount";
        fs::create_directories(backing_);
        fs::create_directories(mount_);
        std::vector<std::string> argv{helper};
        if (!links) argv.emplace_back("--no-links");
        argv.push_back(backing_.string());
        argv.push_back(mount_.string());
        child_ = std::make_unique<ChildProcess>(argv, ChildProcess::Talk{});
        if (child_->readLine() != "mounted" || !onFuse()) {
            skipWhy_ = "FUSE cannot mount here";
            stop();
        }
    }
    ~FuseFolder() { stop(); }
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;

    const std::string& skipWhy() const { return skipWhy_; }
    const std::filesystem::path& path() const { return mount_; }

private:
    bool onFuse() const {
        struct statfs st {};
        return ::statfs(mount_.c_str(), &st) == 0 && st.f_type == fuseMagic;
    }
    void stop() {
        if (!child_) return;
        // The helper unmounts on SIGTERM; a helper that could not is
        // unmounted here, so no dead mount outlives the test.
        if (child_->pid() > 0) ::kill(child_->pid(), SIGTERM);
        child_->wait();
        child_.reset();
        if (onFuse()) ::umount2(mount_.c_str(), MNT_DETACH);
    }

    std::filesystem::path backing_;
    std::filesystem::path mount_;
    std::unique_ptr<ChildProcess> child_;
    std::string skipWhy_;
};

}  // namespace mirola::test
