#pragma once
// Keeps the computer from sleeping or idling away while a take records: a
// systemd-logind inhibitor lock ("sleep:idle"), held as a file descriptor
// for as long as the returned hold lives.
#include <memory>
#include <string>

namespace mirola {

class KeepAwake {
public:
    class Hold {
    public:
        explicit Hold(int fd) : fd_(fd) {}
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        int fd_;
    };

    // Asks logind on the system bus (or on the bus at `busAddress`, for
    // tests). Waits at most `timeoutSeconds` for the answer, so call it off
    // the main thread. None, with a log line, when no logind answers: the
    // take goes on without it.
    static std::unique_ptr<Hold> begin(const std::string& why, const std::string& busAddress = {},
                                       double timeoutSeconds = 1.0);
};

}  // namespace mirola
