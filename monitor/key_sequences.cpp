// The hidden key sequences of the About box that switch debug mode.
#include "key_sequences.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "log/log.h"

namespace quillar::monitor {

namespace {

// Keys the history keeps: more than the longest sequence needs.
constexpr std::size_t historyRoom = 16;

// Windows virtual-key codes: the letters and digits have their upper-case ASCII values.
constexpr int vkF12 = 0x7B;

// The virtual-key codes of upper-case letters and digits typed in turn.
std::vector<int> typed(std::string_view keys) {
    std::vector<int> codes;
    for (const char key : keys)
        codes.push_back(static_cast<unsigned char>(key));
    return codes;
}

} // namespace

std::optional<CheatCode> makeCheatCode(const int* codes, std::size_t count) {
    if (codes == nullptr) {
        QUILLAR_LOG_NULL("inputCheatCode");
        return std::nullopt;
    }
    return guardAllocation(
        [&]() -> std::optional<CheatCode> {
            CheatCode cheatCode;
            for (std::size_t i = 0; i < count && codes[i] != 0; ++i) {
                if (cheatCode.codes.size() == cheatCodeRoom) {
                    logError("", " Init cheat code error, input too long");
                    return std::nullopt;
                }
                cheatCode.codes.push_back(codes[i]);
            }
            return cheatCode;
        },
        std::nullopt);
}

std::vector<CheatCode> debugModeSequences() {
    // Words a support person can spell out over the telephone, each framed so that ordinary
    // typing never produces it: the product's maker and a word, F12 around a word, and the
    // product's name and a number.
    std::vector<int> makerDebug = typed("KORVENTADEBUG");
    std::vector<int> framedDebug = typed("DEBUG");
    framedDebug.insert(framedDebug.begin(), vkF12);
    framedDebug.push_back(vkF12);
    std::vector<int> nameNumber = typed("QUILLAR2468");

    std::vector<CheatCode> sequences;
    for (const std::vector<int>* codes : {&makerDebug, &framedDebug, &nameNumber})
        if (std::optional<CheatCode> sequence = makeCheatCode(codes->data(), codes->size()))
            sequences.push_back(std::move(*sequence));
    return sequences;
}

KeySequences::KeySequences(std::vector<CheatCode> sequences) : sequences_(std::move(sequences)) {}

bool KeySequences::keyPressed(int virtualKey) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(virtualKey));
    logNormal("User pressed: ", hex);

    history_.push_back(virtualKey);
    while (history_.size() > historyRoom)
        history_.pop_front();
    for (const CheatCode& sequence : sequences_) {
        const std::size_t length = sequence.codes.size();
        // An empty sequence would match every key.
        if (length == 0 || history_.size() < length)
            continue;
        const auto tail = history_.end() - static_cast<std::ptrdiff_t>(length);
        if (std::equal(sequence.codes.begin(), sequence.codes.end(), tail)) {
            history_.clear();
            return true;
        }
    }
    return false;
}

} // namespace quillar::monitor
