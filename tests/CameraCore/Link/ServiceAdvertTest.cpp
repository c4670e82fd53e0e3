#include "CameraCore/Link/ServiceAdvert.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>

#include "Platform/Log/Log.h"
#include "tests/Support/HungBus.h"
#include "tests/Support/WaitFor.h"

extern char** environ;

namespace mirola {
namespace {

struct Ran {
    int status = -1;
    std::string out;
};

// A program run with an argument vector, its standard output collected. With
// `enough`, the program is ended once its output holds what was looked for or
// the bound passes: avahi-browse's --terminate never comes when a service it
// is resolving says goodbye first, as other tests' adverts do beside this one.
Ran run(std::vector<std::string> args, std::function<bool(const std::string&)> enough = {},
        std::chrono::seconds bound = std::chrono::seconds(30)) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Ran result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    char buffer[4096];
    for (;;) {
        if (enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable{pipeFds[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) break;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.out.append(buffer, static_cast<size_t>(n));
        if (enough && enough(result.out)) {
            ended = true;
            break;
        }
    }
    if (enough) ::kill(pid, SIGTERM);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = ended ? 0 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool daemonRuns() { return run({"avahi-daemon", "-c"}).status == 0; }

// Waits for the daemon to confirm a name; the limit only stops a hang.
std::optional<std::string> established(std::future<std::string>& name) {
    if (name.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return name.get();
}

ServiceAdvert::Options named(const std::string& name, std::promise<std::string>& confirmed) {
    ServiceAdvert::Options options;
    options.name = name;
    options.onEstablished = [&confirmed, done = std::make_shared<bool>(false)](const std::string& n) {
        if (*done) return;
        *done = true;
        confirmed.set_value(n);
    };
    return options;
}

TEST(ServiceAdvertTest, BrowsableWithItsIdAndRenamedOnCollision) {
    if (!daemonRuns()) GTEST_SKIP() << "no Avahi daemon here (packaging/test-services.sh starts one)";
    const std::string name = "Mirola-test-" + std::to_string(::getpid());
    const std::string id = "TEST-" + std::to_string(::getpid());

    std::promise<std::string> first, second;
    auto a = ServiceAdvert::create(named(name, first));
    auto firstName = first.get_future();
    a->publish(45678, id);
    ASSERT_EQ(established(firstName), name);
    EXPECT_EQ(a->establishedName(), name);

    // The same name again: Avahi's next alternative.
    auto b = ServiceAdvert::create(named(name, second));
    auto secondName = second.get_future();
    b->publish(45679, id);
    EXPECT_EQ(established(secondName), name + " #2");

    // Browsed until the first name's address line is whole. Only whole
    // lines are read: avahi-browse writes a resolved line in two parts, and
    // another interface's may be half written when it is stopped.
    const auto wholeLines = [](const std::string& out) { return out.substr(0, out.rfind('\n') + 1); };
    const auto resolved = [&](const std::string& out) {
        std::istringstream whole(wholeLines(out));
        for (std::string line; std::getline(whole, line);)
            if (line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos) return true;
        return false;
    };
    Ran browse = run({"avahi-browse", "--parsable", "--resolve", "--no-db-lookup", std::string(PairingWire::serviceType)},
                     resolved);
    ASSERT_EQ(browse.status, 0) << browse.out;
    bool seen = false;
    std::istringstream lines(wholeLines(browse.out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("=;", 0) != 0 || line.find(";" + name + ";") == std::string::npos) continue;
        seen = true;
        // Exactly one TXT entry, "id", with the computer's pairing id.
        EXPECT_NE(line.find(";45678;\"id=" + id + "\""), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - (id.size() + 5)), "\"id=" + id + "\"") << line;
    }
    EXPECT_TRUE(seen) << browse.out;

    a->withdraw();
    EXPECT_EQ(a->establishedName(), std::nullopt);
}

// In a fresh process each: the message bus library keeps the bus address it
// read first. No bus, and a bus that takes the connection and never answers
// (a hung dbus-daemon): the advert is made and asked at once, the log says
// why once, and the advert goes without waiting on the bus.
TEST(ServiceAdvertTest, WithoutABusThatAnswersItSaysWhyOnceAndNoCallerWaits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::HungBus hung;
    ASSERT_FALSE(hung.address().empty());
    struct Case {
        const char* what;
        std::string address;
        std::string why;
    };
    const Case cases[] = {
        {"no bus", "unix:path=/nonexistent/mirola-test-bus", "no system bus"},
        {"a hung bus", hung.address(), "the system bus took the connection but did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
                log::CaptureLines lines;
                const auto started = std::chrono::steady_clock::now();
                auto advert = ServiceAdvert::create({});
                advert->publish(45680, "ID");
                advert->withdraw();
                advert->publish(45680, "ID");
                // Well within the bus's second: nobody waited for it.
                const bool prompt = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900);
                const bool said = test::waitFor([&] { return lines.contains(c.why); }, 20);
                // A try under way ends within its bound; the next is 10 s away.
                advert.reset();
                const bool once = lines.count("not advertised on the network") == 1;
                std::_Exit(prompt && said && once ? 0 : 1 + prompt + 2 * said + 4 * once);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
}  // namespace
}  // namespace mirola
