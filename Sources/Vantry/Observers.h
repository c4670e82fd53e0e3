#pragma once
// Change callbacks of a main-thread object: whoever shows its values (a
// window, a recorder) registers once and re-reads on each call.
#include <cstdint>
#include <functional>
#include <map>

namespace mirola {

class Observers {
public:
    using Token = uint64_t;
    Token add(std::function<void()> callback) {
        callbacks_[++next_] = std::move(callback);
        return next_;
    }
    void remove(Token token) { callbacks_.erase(token); }
    void notify() const {
        // A copy: a callback may add or remove observers.
        auto copy = callbacks_;
        for (const auto& [token, callback] : copy)
            if (callback) callback();
    }

private:
    std::map<Token, std::function<void()>> callbacks_;
    Token next_ = 0;
};

}  // namespace mirola
