// Retry policies for operations that may fail for a moment (a file another program still holds).
#pragma once

namespace quillar {

// How many times a failed attempt is tried again, and the pause before each new attempt.
struct DelayPolicy {
    unsigned retries;
    unsigned pauseMilliseconds;
};

// A fixed pause before each retry. run() tries once and then up to `retries` more times while
// the attempt fails, calling pause(pauseMilliseconds) before each retry; true once an attempt
// succeeded. Allocates nothing, so it may run where only async-signal-safe work is allowed
// when the attempt and the pause are such work.
class Linear {
  public:
    constexpr Linear() noexcept = default;
    constexpr explicit Linear(DelayPolicy policy) noexcept : policy_(policy) {}

    constexpr DelayPolicy policy() const noexcept { return policy_; }

    template <typename Attempt, typename Pause> bool run(Attempt&& attempt, Pause&& pause) const {
        if (attempt())
            return true;
        for (unsigned retry = 0; retry < policy_.retries; ++retry) {
            pause(policy_.pauseMilliseconds);
            if (attempt())
                return true;
        }
        return false;
    }

  private:
    DelayPolicy policy_{2, 2000};
};

} // namespace quillar
