#pragma once
// Hosts found on the local network: the rows the phone lists, and the probe
// scheduler that learns which of them answer before they are shown. The
// caller browses, probes and times; these only decide.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirola {

namespace FoundHosts {

// Names in the order a file browser lists them: numbers by value, case
// ignored; negative, zero or positive.
int compareNames(const std::string& a, const std::string& b);

// One row per (name, id), the first kept; sorted by name, then by id.
template <class T, class Name, class ID>
std::vector<T> rows(const std::vector<T>& hosts, Name name, ID id) {
    std::vector<T> kept;
    std::set<std::pair<std::string, std::string>> seen;
    for (const T& h : hosts)
        if (seen.emplace(name(h), id(h)).second) kept.push_back(h);
    std::stable_sort(kept.begin(), kept.end(), [&](const T& a, const T& b) {
        const int c = compareNames(name(a), name(b));
        if (c != 0) return c < 0;
        return id(a) < id(b);
    });
    return kept;
}

}  // namespace FoundHosts

struct AnsweringHosts {
    static constexpr size_t maxAtOnce = 8;
    static constexpr double timeout = 2.5;
    static constexpr double retryEvery = 4.5;
    static constexpr size_t maxRecordsPerName = 3;

    using Names = std::vector<std::string>;

    Names present;
    std::set<std::string> answered;
    std::set<std::string> tried;
    Names queued;
    std::set<std::string> running;

    // Each answers the names whose probes to start now, in order.
    Names seen(const Names& names);
    Names finished(const std::string& name, bool didAnswer);
    Names retryFailed();
    Names lookAgain();
    Names resumed();
    void reset() { *this = AnsweringHosts{}; }

    bool shows(const std::string& name) const { return answered.count(name) > 0; }

    template <class T, class Name>
    std::vector<T> shown(const std::vector<T>& hosts, Name name) const {
        std::vector<T> out;
        for (const T& h : hosts)
            if (shows(name(h))) out.push_back(h);
        return out;
    }

    // Tries the first few records of one name in turn until one answers;
    // `done` is called once, from the last completion.
    template <class T>
    static void anyAnswers(const std::vector<T>& records,
                           std::function<void(const T&, std::function<void(bool)>)> tryOne,
                           std::function<void(bool)> done) {
        auto list = std::make_shared<std::vector<T>>(
            records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(records.size(), maxRecordsPerName)));
        auto step = std::make_shared<std::function<void(size_t)>>();
        *step = [list, tryOne, done, weakStep = std::weak_ptr<std::function<void(size_t)>>(step)](size_t i) {
            if (i >= list->size()) {
                done(false);
                return;
            }
            auto again = weakStep.lock();
            tryOne((*list)[i], [again, done, i](bool ok) {
                if (ok) done(true);
                else if (again) (*again)(i + 1);
            });
        };
        // The chain keeps itself alive through each completion it hands out.
        auto start = step;
        (*start)(0);
    }

    bool operator==(const AnsweringHosts&) const = default;

private:
    bool isQueued(const std::string& name) const;
    Names startable();
};

}  // namespace mirola
