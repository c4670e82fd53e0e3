// How a sink's error reads in the log: what lay under it is said once.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {
namespace {

// An FFmpeg failure as the sink reports it, with the errno of the failed
// system call beneath.
MediaError ffmpegOver(int code, std::string text, int errnoBelow) {
    MediaError e;
    e.domain = MediaError::Domain::ffmpeg;
    e.code = code;
    e.text = std::move(text);
    if (errnoBelow) e.underlying = std::make_shared<MediaError>(MediaError::posix(errnoBelow));
    return e;
}

TEST(MediaError, WhatLiesUnderneathIsSaidOnce) {
    const struct {
        const char* name;
        MediaError error;
        const char* says;
    } cases[] = {
        {"a full disk under a failed write", ffmpegOver(-ENOSPC, "write: No space left on device", ENOSPC),
         "write: No space left on device"},
        {"a different cause underneath", ffmpegOver(-EIO, "file trailer: Input/output error", ENOSPC),
         "file trailer: Input/output error (No space left on device)"},
        {"nothing underneath", ffmpegOver(-EINVAL, "H.264 encoder: Invalid argument", 0),
         "H.264 encoder: Invalid argument"},
        {"a system call alone", MediaError::posix(EACCES, "/takes/Program.mp4"),
         "/takes/Program.mp4: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.describe(), c.says);
    }
    // Still out of room when it is said once.
    EXPECT_TRUE(cases[0].error.outOfRoom());
}

}  // namespace
}  // namespace mirola
