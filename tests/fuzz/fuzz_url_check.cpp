// Domain lists and origins from pages: the list up to the first zero byte, the domain after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string list = input.substr(0, split);
    const std::string domain = split == std::string::npos ? input : input.substr(split + 1);
    quillar::service::setUnlockURL(list.c_str());
    quillar::service::unlock(domain.c_str());
    (void)quillar::service::unlockFlag();
    quillar::service::unlock(("https://" + domain).c_str());
    return 0;
}
