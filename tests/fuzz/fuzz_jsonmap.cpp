// Request text from a page: parse it, read it the way the dispatcher does, write the answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log.h"
#include "json/jsonmap.h"
#include "json/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillar;
    // The log calls run (masking included) but write nothing: no log was configured.
    logEnabled = true;
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonMapPtr map(parseJsonMap(text.c_str()));
    if (!map)
        return 0;
    for (const char* key : {"SessionId", "FunctionName", "LibDir", "Quillar_share_secret"})
        (void)getJsonMapValue(map.get(), key);
    (void)getJsonMapInt(map.get(), "timeout");
    (void)getJsonMapInt(map.get(), "QuillarMode");
    (void)getJsonMapBool(map.get(), "hide_result");
    for (int i = 0; i < map->count; ++i) {
        const std::string key = map->entries[i].key;
        const QuillarJsonEntry& entry = map->entries[i];
        if (entry.value != nullptr)
            (void)decodeParameterValue(map.get(), key.c_str(), entry.value);
    }
    displayParameters(map.get());
    (void)serializeJsonMap(map.get());
    // Now and then fill the map up to and past its capacity (slow: it is a lot of inserts).
    const int extra = size % 16 == 0 ? QUILLAR_JSONMAP_CAPACITY + 1 : 2;
    for (int i = 0; i < extra; ++i)
        setJsonMapValue(map.get(), ("added" + std::to_string(i)).c_str(), text.c_str());
    setJsonMapResult(map.get(), 61000);
    (void)serializeJsonMap(map.get());
    return 0;
}
