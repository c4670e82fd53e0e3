/*
 * Orders host names and decides which hosts to probe next. A name in present waits in queued,
 * moves to running when it is handed to the caller, and lands in tried, and perhaps answered, once
 * finished reports it. Each scheduling method updates these lists and ends in startable, so the
 * caller must start every name it gets back and report each one, or its slot stays taken.
 */
#include "CameraCore/Phone/FoundHosts.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <mutex>

namespace mirola {

namespace FoundHosts {

namespace {

// The root locale with numeric ordering and case ignored stands in for the
// phone's localized standard compare, so every machine sorts alike.
const icu::Collator* collator() {
    // Built on first use and shared from then on; a failed creation is remembered as null, and
    // compareNames then compares bytes.
    static const icu::Collator* shared = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Collator* c = icu::Collator::createInstance(icu::Locale::getRoot(), status);
        if (U_FAILURE(status) || !c) return static_cast<icu::Collator*>(nullptr);
        // Secondary strength still tells accents apart while leaving case out.
        c->setStrength(icu::Collator::SECONDARY);
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return c;
    }();
    return shared;
}

}  // namespace

int compareNames(const std::string& a, const std::string& b) {
    const icu::Collator* c = collator();
    if (!c) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r =
        c->compare(icu::UnicodeString::fromUTF8(a), icu::UnicodeString::fromUTF8(b), status);
    if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    return r == UCOL_LESS ? -1 : (r == UCOL_EQUAL ? 0 : 1);
}

}  // namespace FoundHosts

bool AnsweringHosts::isQueued(const std::string& name) const {
    return std::find(queued.begin(), queued.end(), name) != queued.end();
}

// Fills free slots from the front of the queue. With ten new names, eight start and two wait for a
// finished call.
AnsweringHosts::Names AnsweringHosts::startable() {
    Names out;
    while (running.size() < maxAtOnce && !queued.empty()) {
        std::string name = queued.front();
        queued.erase(queued.begin());
        running.insert(name);
        out.push_back(std::move(name));
    }
    return out;
}

// Duplicates keep their first place. Names that vanished are forgotten everywhere but in running,
// where the probe still holds its slot until it reports.
AnsweringHosts::Names AnsweringHosts::seen(const Names& names) {
    present.clear();
    std::set<std::string> now;
    for (const std::string& n : names)
        if (now.insert(n).second) present.push_back(n);
    std::erase_if(answered, [&](const std::string& n) { return !now.count(n); });
    std::erase_if(tried, [&](const std::string& n) { return !now.count(n); });
    std::erase_if(queued, [&](const std::string& n) { return !now.count(n); });
    for (const std::string& n : present)
        if (!isQueued(n) && !running.count(n) && !tried.count(n)) queued.push_back(n);
    return startable();
}

AnsweringHosts::Names AnsweringHosts::finished(const std::string& name, bool didAnswer) {
    // A report for a name that isn't running changes nothing. One for a name no longer present
    // frees its slot but records no result.
    if (running.erase(name) > 0 && std::find(present.begin(), present.end(), name) != present.end()) {
        tried.insert(name);
        if (didAnswer) answered.insert(name);
        else answered.erase(name);
    }
    return startable();
}

AnsweringHosts::Names AnsweringHosts::retryFailed() {
    for (const std::string& n : present)
        if (tried.count(n) && !answered.count(n) && !isQueued(n) && !running.count(n)) queued.push_back(n);
    return startable();
}

// Requeues hosts that already answered too. They stay in answered, and so stay shown, until a new
// probe fails.
AnsweringHosts::Names AnsweringHosts::lookAgain() {
    for (const std::string& n : present)
        if (!isQueued(n) && !running.count(n)) queued.push_back(n);
    return startable();
}

AnsweringHosts::Names AnsweringHosts::resumed() {
    Names lost;
    for (const std::string& n : present)
        if (running.count(n)) lost.push_back(n);
    // Probes under way are taken as lost and go to the front of the queue. running must be cleared
    // before lookAgain, or their slots would count as full.
    queued.insert(queued.begin(), lost.begin(), lost.end());
    running.clear();
    return lookAgain();
}

}  // namespace mirola
