// The answer text: keys as they stand, values in Base64.
#include "json/jsonmap.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "toolbox/encoding.h"

namespace quillar {

std::optional<std::string> serializeJsonMap(const JsonMap* map) {
    if (map == nullptr) {
        QUILLAR_LOG_NULL("inputQuillarJson");
        return std::nullopt;
    }
    const int used = std::clamp(map->count, 0, QUILLAR_JSONMAP_CAPACITY);
    return guardAllocation(
        [&] {
            // Sized once up front: the text carries answer values, and a growing buffer would
            // leave partial copies of them behind in freed memory.
            std::size_t total = 2;
            for (int i = 0; i < used; ++i) {
                const QuillarJsonEntry& entry = map->entries[i];
                if (entry.key != nullptr && entry.value != nullptr)
                    total += std::strlen(entry.key) + (std::strlen(entry.value) + 2) / 3 * 4 + 8;
            }
            std::optional<std::string> text(std::in_place);
            text->reserve(total);
            *text += '{';
            bool first = true;
            for (int i = 0; i < used; ++i) {
                const QuillarJsonEntry& entry = map->entries[i];
                if (entry.key == nullptr || entry.value == nullptr)
                    continue;
                *text += first ? "\"" : ", \"";
                first = false;
                *text += entry.key;
                *text += "\": \"";
                *text += base64Encode(entry.value, std::strlen(entry.value));
                *text += '"';
            }
            *text += '}';
            return text;
        },
        std::nullopt);
}

} // namespace quillar
