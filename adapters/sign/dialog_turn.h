// The user's turn at the screen: the signing adapter's dialogs reach the person one at a time.
//
// The turn is an exclusive flock on <runtime>/KORVENTAQuillar/dialog.lock, where <runtime> is
// $XDG_RUNTIME_DIR, else /tmp/KORVENTAQuillar-<uid> (made when missing). So it is one turn for
// every session's copy of the adapter, every thread and every process of the user. Both
// folders must be real folders (no symbolic link) of the user with mode 0700, and the lock a
// regular file of the user; otherwise the turn is refused. Each turn opens the file anew (a
// flock belongs to its open file), without following a link and closed on exec, so that no
// dialog program keeps it; the turn ends when its holder closes it or dies.
#pragma once

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace quillar::sign {

// How often a waiter looks whether the turn is free.
inline constexpr std::chrono::milliseconds dialogTurnPoll{50};

class DialogTurn {
  public:
    enum class State { held, notInTime, refused };

    // Waits for the turn, looking every dialogTurnPoll, at most `wait`. held: the turn is this
    // object's until it goes; notInTime: others held it all along; refused: the folders or the
    // file are not as above, or cannot be locked (problem() says why, naming the path).
    explicit DialogTurn(std::chrono::milliseconds wait);
    ~DialogTurn() = default;
    DialogTurn(const DialogTurn&) = delete;
    DialogTurn& operator=(const DialogTurn&) = delete;

    State state() const noexcept { return state_; }
    const std::string& problem() const noexcept { return problem_; }

  private:
    State state_ = State::refused;
    std::string problem_;
    UniqueFd lock_;
};

} // namespace quillar::sign
