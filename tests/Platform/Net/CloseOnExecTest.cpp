// The sweep after a library call that opens descriptors without
// close-on-exec, on real pipes of this process.
#include "Platform/Net/CloseOnExec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace mirola::net {
namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A pipe whose ends close with the test.
struct Pipe {
    int fd[2] = {-1, -1};
    explicit Pipe(int flags) { EXPECT_EQ(::pipe2(fd, flags), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(CloseOnExecSweep, MarksWhatTheCallOpenedAlsoAtANumberItTookAgain) {
    enum class During {
        opens,    // the call opens a pipe
        nothing,  // the call opens nothing
        takes,    // another thread closed the held pipe's end and the call took its number
    };
    struct Case {
        const char* what;
        int heldFlags;  // of a pipe held before the sweep
        During during;
        bool marked;  // the descriptor watched, after seal()
        int count;    // what seal() says it marked
    };
    const Case cases[] = {
        {"a pipe opened by the call", O_CLOEXEC, During::opens, true, 2},
        {"a pipe held before without the flag, as a parent's", 0, During::nothing, false, 0},
        {"a marked number closed and taken again", O_CLOEXEC, During::takes, true, 1},
        {"a bare number closed and taken again", 0, During::takes, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe held(c.heldFlags);
        const CloseOnExecSweep sweep;
        // The call's pipe; made with the flag where only its file is wanted.
        Pipe made(c.during == During::opens ? 0 : O_CLOEXEC);
        const int watched = c.during == During::opens ? made.fd[0] : held.fd[0];
        if (c.during == During::takes) {
            // The held end's file goes and a new one without the flag has
            // its number, as a close on another thread and the call's open
            // in between leave it.
            ASSERT_EQ(::dup2(made.fd[0], held.fd[0]), held.fd[0]);
        }
        EXPECT_EQ(sweep.seal(), c.count);
        EXPECT_EQ(closeOnExec(watched), c.marked);
        // The descriptors it was not about are as they were.
        EXPECT_EQ(closeOnExec(held.fd[1]), c.heldFlags != 0);
    }
}

}  // namespace
}  // namespace mirola::net
