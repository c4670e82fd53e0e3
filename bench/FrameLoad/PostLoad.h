#pragma once
// A load generator for HTTP servers on loopback: each connection has its own
// thread and posts one prepared request after another on a kept-alive
// connection, waiting for each answer, as phones do.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirola::bench {

struct LoadFigures {
    size_t answered = 0;  // 200 answers
    size_t failed = 0;    // other answers, resets and refused connections
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? double(answered) / seconds : 0; }
};

// Posts `request` (head and body) to 127.0.0.1:port on `connections`
// connections for `seconds`.
LoadFigures postLoad(uint16_t port, const std::string& request, int connections, double seconds);

}  // namespace mirola::bench
