/*
 * Turns errno values and FFmpeg return codes into MediaError values, and reads them back as text
 * or as a disk-full test. An FFmpeg error can hold the errno beneath it as a second error, and
 * both describe and outOfRoom follow that chain recursively.
 */
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "Platform/MediaWriter/MediaWriter.h"

namespace mirola {

MediaError MediaError::posix(int errnoValue, std::string_view what) {
    MediaError error;
    error.domain = Domain::posix;
    error.code = errnoValue;
    error.text = what.empty() ? std::string(std::strerror(errnoValue))
                              : std::string(what) + ": " + std::strerror(errnoValue);
    return error;
}

MediaError MediaError::ffmpeg(int code, std::string_view what, int lastErrno) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    MediaError error;
    error.domain = Domain::ffmpeg;
    error.code = code;
    error.text = std::string(what) + ": " + text;
    // Made without a `what`, so its text is the bare strerror wording, which describe can then
    // find at the end of the outer text. An errno of 0 means there is none to add.
    if (lastErrno != 0) error.underlying = std::make_shared<MediaError>(posix(lastErrno));
    return error;
}

std::string MediaError::describe() const {
    std::string out = text.empty() ? "error " + std::to_string(code) : text;
    if (!underlying) return out;
    // FFmpeg words a failed write as the errno beneath it: "write: No space
    // left on device" is not said twice.
    const std::string below = underlying->describe();
    // The sizes are compared first because the subtraction is unsigned and would wrap if `below`
    // were the longer.
    const bool said = out.size() >= below.size() && out.compare(out.size() - below.size(), below.size(), below) == 0;
    if (!said) out += " (" + below + ")";
    return out;
}

bool MediaError::outOfRoom() const {
    switch (domain) {
        case Domain::posix:
            if (code == ENOSPC || code == EDQUOT) return true;
            break;
        case Domain::ffmpeg:
            // FFmpeg carries errno values negated.
            if (code == -ENOSPC || code == -EDQUOT) return true;
            break;
        case Domain::writer:
            break;
    }
    // A general FFmpeg code such as -EIO may sit above the errno that names the cause, so an
    // ENOSPC underneath still counts.
    return underlying && underlying->outOfRoom();
}

void quietMediaLog() {
    static std::once_flag once;
    // The log level belongs to the whole process, so one call is enough, whichever thread comes
    // first.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace mirola
