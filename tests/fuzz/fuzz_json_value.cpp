// Flat-JSON lookup of outside records: the input's first line is the key, the rest the record.
#include "toolbox/json_value.h"
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string key = cut == std::string::npos ? std::string() : input.substr(0, cut);
    const std::string json = cut == std::string::npos ? input : input.substr(cut + 1);
    const auto value = quillar::getJsonValue(json.c_str(), key.c_str());
    // A value is always a piece of the record with \" made plain, so it is never longer.
    if (value && value->size() > std::char_traits<char>::length(json.c_str()))
        __builtin_trap();
    return 0;
}
