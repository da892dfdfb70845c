// The hidden key sequences typed in the About box that switch debug mode: each is matched
// against the tail of the last keys pressed.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace quillar::monitor {

// One sequence of Windows virtual-key codes (1 to 254), in typing order.
struct CheatCode {
    std::vector<int> codes;
};

// Longest sequence a record holds.
inline constexpr std::size_t cheatCodeRoom = 63;

// Copies the codes until count codes are copied or a code 0 is met. No codes: the warning
// "Parameter inputCheatCode is null at <file> <line>"; 64 codes or more: the error
// " Init cheat code error, input too long"; nothing in both cases.
std::optional<CheatCode> makeCheatCode(const int* codes, std::size_t count);

// The three sequences that switch debug mode (13, 7 and 11 codes).
std::vector<CheatCode> debugModeSequences();

// The history of the last 16 keys and the registered sequences.
class KeySequences {
  public:
    explicit KeySequences(std::vector<CheatCode> sequences);
    // One key press (a key held down counts once: call this on its first press only). Writes
    // "User pressed: <VK in upper-case hex>". True when a sequence is now the tail of the history,
    // which is then emptied.
    bool keyPressed(int virtualKey);

  private:
    std::vector<CheatCode> sequences_;
    std::deque<int> history_;
};

} // namespace quillar::monitor
