#pragma once
// A private PipeWire daemon with its session manager for tests: a session
// bus, pipewire and wireplumber in a temp folder, reached only through that
// folder (PIPEWIRE_RUNTIME_DIR). Tests skip when they cannot be started.
// Made with Start::later, the folder and the bus are there but the daemon
// is not, as at a desktop login that starts programs before PipeWire;
// start() brings it up. startPulse() adds PipeWire's PulseAudio server, as
// on a desktop whose sound server is PipeWire. The session manager can stop
// and start alone, and what it keeps as the default input a user chose can
// be set in its store while it is stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mirola::test {

class PrivatePipeWire {
public:
    enum class Start { now, later };
    explicit PrivatePipeWire(Start when = Start::now) {
        // libpipewire takes the caller's PIPEWIRE_REMOTE over the socket a
        // client of this process names: this process's own clients of the
        // daemon (a test's nodes) would talk to the caller's.
        ::unsetenv("PIPEWIRE_REMOTE");
        char tmpl[] = "/tmp/mirola-pw-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        bus_ = "unix:path=" + (dir_ / "bus").string();
        if (!spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_})) return;
        if (!waitForPath(dir_ / "bus")) return;
        busReady_ = true;
        if (when == Start::now) start();
    }
    // The daemon and its session manager; false when they cannot start.
    bool start() {
        if (!busReady_ || pids_.size() != 1) return ready_;
        ready_ = spawn({"pipewire"}) && waitForPath(dir_ / "pipewire-0") && spawn({"wireplumber"});
        return ready_;
    }
    // PipeWire's PulseAudio server on this daemon; false when it cannot start.
    bool startPulse() {
        if (!ready_) return false;
        if (pulse_) return true;
        pulse_ = ::access("/usr/bin/pipewire-pulse", X_OK) == 0 && spawn({"pipewire-pulse"}) &&
                 waitForPath(dir_ / "pulse" / "native");
        return pulse_;
    }
    // The PulseAudio server's address for PULSE_SERVER, once started.
    std::string pulseServer() const { return "unix:" + (dir_ / "pulse" / "native").string(); }
    // Whether the programs are there to start (for a test that starts later).
    static bool installed() {
        for (const char* p : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"})
            if (::access(p, X_OK) != 0) return false;
        return true;
    }
    ~PrivatePipeWire() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            if (*it <= 0) continue;
            kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    // Stops the daemon and its session manager and starts both again, as a
    // restart of the desktop's PipeWire does; with `storedDefaultSource`,
    // the session manager comes back keeping that node as the default
    // input a user chose (as its store holds what it saved last).
    bool restart(const std::string& storedDefaultSource = {}) {
        if (!ready_ || pids_.size() < 3) return false;
        for (size_t i = pids_.size(); i-- > 1;) {
            if (pids_[i] <= 0) continue;
            kill(pids_[i], SIGTERM);
            waitpid(pids_[i], nullptr, 0);
        }
        pids_.resize(1);
        pulse_ = false;
        std::error_code ec;
        std::filesystem::remove(dir_ / "pipewire-0", ec);
        std::filesystem::remove(dir_ / "pipewire-0.lock", ec);
        if (!storedDefaultSource.empty()) storeDefaultSource(storedDefaultSource);
        ready_ = spawn({"pipewire"}) && waitForPath(dir_ / "pipewire-0") && spawn({"wireplumber"});
        return ready_;
    }
    // The session manager alone, stopped (SIGTERM, as a user's `systemctl
    // --user restart wireplumber` does) and started again; the daemon and
    // its PulseAudio server run on.
    bool stopSessionManager() {
        if (!ready_ || pids_.size() < 3 || pids_[2] <= 0) return false;
        kill(pids_[2], SIGTERM);
        waitpid(pids_[2], nullptr, 0);
        pids_[2] = 0;
        return true;
    }
    bool startSessionManager() {
        if (!ready_ || pids_.size() < 3 || pids_[2] > 0) return false;
        const pid_t pid = spawnPid({"wireplumber"});
        if (pid <= 0) return false;
        pids_[2] = pid;
        return true;
    }
    // What the session manager keeps in its store as the default input a
    // user chose: the node it makes the default when it starts and that
    // node is there. Set, it takes effect at its next start.
    std::string storedDefaultSource() const {
        std::ifstream in(storeFile());
        const std::string key = "default.configured.audio.source=";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        return {};
    }
    void storeDefaultSource(const std::string& node) const {
        const auto file = storeFile();
        std::filesystem::create_directories(file.parent_path());
        std::ifstream in(file);
        std::stringstream kept;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("default.configured.audio.source", 0) == 0 || line == "[default-nodes]") continue;
            kept << line << "\n";
        }
        in.close();
        std::ofstream(file) << "[default-nodes]\n"
                            << "default.configured.audio.source=" << node << "\n"
                            << "default.configured.audio.source.0=" << node << "\n"
                            << kept.str();
    }
    // The default input the session manager made, as the daemon's "default"
    // metadata holds it; empty while it made none. Until it has, PipeWire's
    // PulseAudio server reports a default of its own pick, which may be the
    // same node, so a PulseAudio client's default does not tell.
    std::string defaultSourceInEffect() const {
        const auto out = dir_ / "pw-metadata.out";
        pid_t pid = 0;
        {
            std::vector<std::string> env{"PIPEWIRE_RUNTIME_DIR=" + dir_.string(), "PATH=/usr/bin:/bin"};
            std::vector<std::string> args{"pw-metadata", "-n", "default"};
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (posix_spawnp(&pid, "pw-metadata", &files, nullptr, argv.data(), envp.data()) != 0) pid = 0;
            posix_spawn_file_actions_destroy(&files);
        }
        if (pid <= 0 || waitpid(pid, nullptr, 0) != pid) return {};
        // update: id:0 key:'default.audio.source' value:'{"name":"x"}' type:'Spa:String:JSON'
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.find("key:'default.audio.source'") == std::string::npos) continue;
            const auto name = line.find("\"name\"");
            const auto open = name == std::string::npos ? name : line.find('"', line.find(':', name + 6));
            const auto close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close != std::string::npos) return line.substr(open + 1, close - open - 1);
        }
        return {};
    }
    // Whether the session manager makes `node` (any node, when empty) the
    // default input within `seconds`. Each look is a client of the daemon,
    // which the session manager sets up: a few a second, not a busy loop.
    bool madeDefaultSource(const std::string& node, double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const std::string now = defaultSourceInEffect();
            if (node.empty() ? !now.empty() : now == node) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const std::filesystem::path& dir() const { return dir_; }
    // The daemon's process (its graph's driver runs there); 0 when not running.
    pid_t daemonPid() const { return ready_ && pids_.size() > 1 ? pids_[1] : 0; }
    // The session manager's process (it makes the defaults); 0 when not running.
    pid_t sessionManagerPid() const { return ready_ && pids_.size() > 2 ? pids_[2] : 0; }
    // PipeWire's PulseAudio server's process; 0 when not started.
    pid_t pulsePid() const { return pulse_ && pids_.size() > 3 ? pids_[3] : 0; }
    // What a client needs to find this daemon.
    std::vector<std::string> environment() const {
        return {"PIPEWIRE_RUNTIME_DIR=" + dir_.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_};
    }

private:
    std::filesystem::path storeFile() const { return dir_ / ".local" / "state" / "wireplumber" / "default-nodes"; }
    bool spawn(const std::vector<std::string>& args) {
        const pid_t pid = spawnPid(args);
        if (pid <= 0) return false;
        pids_.push_back(pid);
        return true;
    }
    pid_t spawnPid(const std::vector<std::string>& args) {
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_, "PATH=/usr/bin:/bin",
                                     "PIPEWIRE_RUNTIME_DIR=" + dir_.string(), "DISABLE_RTKIT=1"};
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string log = (dir_ / (args[0] + ".log")).string();
        // Appended to: a program started again keeps what it said before.
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        pid_t pid = 0;
        const int r = posix_spawnp(&pid, args[0].c_str(), &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        return r == 0 ? pid : 0;
    }
    static bool waitForPath(const std::filesystem::path& p) {
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(p)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::string bus_;
    std::vector<pid_t> pids_;
    bool busReady_ = false;
    bool ready_ = false;
    bool pulse_ = false;
};

}  // namespace mirola::test
