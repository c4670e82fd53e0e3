#pragma once
// The name a thread of a queue or crew shows in process lists (top, htop,
// /proc/PID/task/*/comm, debuggers): "mirola." and what its label says
// after the label's own prefix ("ex.mirola.mac.receiver" runs as
// "mirola.receiver", "orvanex.audiobridge.ring" as "mirola.aud.ring"). The
// kernel keeps 15 bytes, so when the whole does not fit every part of the
// label but its last is cut to three letters, then the end is cut. Labels
// themselves stay as they are: logs and code know the queues by them.
#include <string>
#include <string_view>

namespace mirola {

std::string threadName(std::string_view label);

}  // namespace mirola
