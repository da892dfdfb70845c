// Records from outside: reading, verifying and writing them out must never misbehave.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    quillar::MessagePtr record = quillar::parseMessage(text.c_str());
    if (record) {
        quillar::verifyMessage(record.get());
        quillar::messageToJson(record.get());
        quillar::computeMessageHash(record.get());
    }
    quillar::freeMessage(std::move(record));
    return 0;
}
