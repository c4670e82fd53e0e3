/*
 * Turns an event into one line of text and passes it, under one shared mutex, to stderr, syslog
 * and the registered captures. The switches, the identity and the captures sit in one state object
 * made on first use. Syslog is opened by the first write that needs it and closed when the
 * identity changes. A capture registers itself on construction and keeps its lines under a mutex
 * of its own, so tests can read them while other threads log.
 */
#include "Platform/Log/Log.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace mirola::log {
namespace {

// Only the exact text "0" turns it off; an unset variable or another value such as "false" leaves
// it on.
bool syslogFromEnvironment() {
    const char* v = std::getenv("MIROLA_LOG_SYSLOG");
    return !(v && std::strcmp(v, "0") == 0);
}

struct State {
    std::mutex mutex;
    std::string ident = "mirola";
    std::string category;
    bool syslogOn = syslogFromEnvironment();
    bool syslogOpen = false;
    bool stderrOn = true;
    int nextToken = 1;
    std::map<int, std::function<void(std::string_view)>> captures;
};

// Leaked on purpose: lines may be written from static destructors.
State& state() {
    static State* s = new State;
    return *s;
}

int priorityOf(Level level) {
    switch (level) {
        case Level::debug: return LOG_DEBUG;
        case Level::info: return LOG_INFO;
        case Level::error: return LOG_ERR;
    }
    return LOG_INFO;
}

}  // namespace

void write(Level level, std::string_view line) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string text;
    if (!s.category.empty()) {
        text.reserve(s.category.size() + 3 + line.size());
        text.append("[").append(s.category).append("] ");
    }
    text.append(line);
    // Embedded newlines would split one event into several system log records.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (s.stderrOn) {
        std::string out = text;
        out.push_back('\n');
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    if (s.syslogOn) {
        if (!s.syslogOpen) {
            // openlog keeps the pointer, so the ident string must stay put.
            openlog(s.ident.c_str(), LOG_PID, LOG_USER);
            s.syslogOpen = true;
        }
        // The fixed format keeps percent signs in the line from being read as directives.
        syslog(priorityOf(level), "%s", text.c_str());
    }
    // Held under the lock so a capture being destroyed never receives a line.
    for (auto& [token, sink] : s.captures) sink(text);
}

void setIdentity(std::string ident, std::string category) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Closed before ident changes, since syslog still points into the old string; the next write
    // opens it again under the new one.
    if (s.syslogOpen) {
        closelog();
        s.syslogOpen = false;
    }
    s.ident = std::move(ident);
    s.category = std::move(category);
}

void setSyslogEnabled(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.syslogOn = enabled;
}

void setStderrEnabled(bool enabled) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.stderrOn = enabled;
}

CaptureLines::CaptureLines() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    token_ = s.nextToken++;
    s.captures.emplace(token_, [this](std::string_view line) { append(line); });
}

CaptureLines::~CaptureLines() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.captures.erase(token_);
}

// Runs inside write with the shared mutex held, so mutex_ is the second lock taken; logging from
// here would wait on itself.
void CaptureLines::append(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

std::vector<std::string> CaptureLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CaptureLines::contains(std::string_view fragment) const { return count(fragment) > 0; }

// Counts lines, not occurrences: "a" in the lines "aa" and "b" gives 1.
size_t CaptureLines::count(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) {
        if (l.find(fragment) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace mirola::log
