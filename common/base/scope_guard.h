// One-off clean-up that runs on every way out of a scope.
#pragma once

#include <utility>

namespace quillar {

// Runs the action when the scope ends, unless dismissed:
//     ScopeGuard wipe([&] { secureZero(buffer); });
template <typename Action> class ScopeGuard {
  public:
    explicit ScopeGuard(Action action) noexcept(noexcept(Action(std::move(action))))
        : action_(std::move(action)) {}
    ~ScopeGuard() {
        if (active_)
            action_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void dismiss() noexcept { active_ = false; }

  private:
    Action action_;
    bool active_ = true;
};

} // namespace quillar
