// Version comparison of outside texts: no crash, and swapping the two sides mirrors the result.
#include "base/result_code.h"
#include "toolbox/version.h"
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string a = cut == std::string::npos ? input : input.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    const int forward = quillar::compareVersion(a.c_str(), b.c_str());
    const int backward = quillar::compareVersion(b.c_str(), a.c_str());
    const bool ordered = forward == -1 || forward == 1;
    if (ordered ? backward != -forward : backward != forward)
        __builtin_trap();
    if (quillar::compareVersion(a.c_str(), a.c_str()) != 0 &&
        quillar::compareVersion(a.c_str(), a.c_str()) != quillar::ResultCode::badParameter)
        __builtin_trap();
    return 0;
}
