// Random bytes, run ids and the local-time text.
#include "toolbox/random.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "log/log.h"
#include "platform/crypto/random.h"
#include "platform/system/clock.h"

namespace quillar {

// Supplies random bytes from the platform, ids built from them, and a printable local time.
// makeRunId draws through randomBytes and checks its result, while timeText only reads the
// platform clock. A null buffer counts as success only when no bytes are asked for.
bool randomBytes(void* buffer, std::size_t count) {
    if (buffer == nullptr)
        return count == 0;
    return platform::systemRandom(buffer, count);
}

std::string makeRunId() {
    static constexpr std::string_view characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::array<unsigned char, 8> bytes{};
    if (!randomBytes(bytes.data(), bytes.size()))
        bytes.fill(0); // a failed draw gives zeros, never half-filled bytes
    return guardAllocation(
        [&] {
            std::string id;
            // The remainder modulo 36 picks the character: 10 gives A and 40 gives 4. A failed
            // draw therefore yields "00000000_SID".
            for (const unsigned char byte : bytes)
                id.push_back(characters[byte % characters.size()]);
            id += "_SID";
            return id;
        },
        {});
}

std::string timeText() {
    platform::LocalTime local{};
    if (!platform::toLocalTime(platform::now(), local))
        return "Unknow time";
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%d-%02d-%02d %02d-%02d-%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    return text.data();
}

} // namespace quillar
