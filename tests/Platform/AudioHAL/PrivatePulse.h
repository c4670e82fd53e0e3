#pragma once
// A private PulseAudio daemon for tests: a null sink (a loopback device) and a
// null source (a microphone), reached only through its own socket in a temp
// folder. Tests skip when the pulseaudio program cannot be started.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AudioHAL/PulseAudioSystem.h"

namespace mirola::testing {

// A private PulseAudio daemon with a null sink (a loopback device) and a
// null source (a microphone), reached only through its own socket. Made with
// Start::later, its address is known but the daemon is not there until
// start(), as at a login that starts programs before the sound server.
class PrivatePulse {
public:
    enum class Start { now, later };
    static constexpr const char* standardDevices =
        "load-module module-null-sink sink_name=mirola_loop sink_properties=device.description=LoopDevice\n"
        "load-module module-null-source source_name=mirola_mic description=DeskMicrophone\n";

    // devices: the configuration lines that make its devices.
    explicit PrivatePulse(Start when = Start::now, const std::string& devices = standardDevices) {
        char tmpl[] = "/tmp/mirola-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        server_ = "unix:" + (dir_ / "native").string();
        std::ofstream(dir_ / "pa.conf") << devices
                                        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                        << (dir_ / "native").string() << "\n";
        if (when == Start::now) spawn();
    }
    // The daemon, when made with Start::later.
    void start() {
        if (pid_ <= 0) spawn();
    }
    void spawn() {
        const std::string conf = (dir_ / "pa.conf").string();
        const char* argv[] = {"pulseaudio", "-n", "-F", conf.c_str(), "--daemonize=no", "--exit-idle-time=-1",
                              "--disable-shm=yes", "--log-target=stderr", "--log-level=0", nullptr};
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = 0;
    }
    ~PrivatePulse() {
        stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        pid_ = 0;
    }
    // Stopped and started again, as a desktop's sound server sometimes is.
    bool restart() {
        stop();
        spawn();
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            std::string why;
            if (std::filesystem::exists(dir_ / "native") && PulseAudioSystem::connect(1.0, &why, server_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Connects once the daemon answers (it needs a moment to come up, and
    // several on a loaded machine).
    std::shared_ptr<PulseAudioSystem> connect() {
        if (pid_ <= 0) return nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(dir_ / "native")) {
                if (auto s = PulseAudioSystem::connect(2.0, &why_, server_)) return s;
            }
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                why_ = "the daemon exited";
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
    const std::string& why() const { return why_; }
    const std::string& server() const { return server_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path dir_;
    std::string server_;
    std::string why_ = "pulseaudio could not be started";
    pid_t pid_ = 0;
};

}  // namespace mirola::testing
