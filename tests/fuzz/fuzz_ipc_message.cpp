// Records from outside: reading, verifying and writing them out must never misbehave, and
// neither must the receiver's handling of a copy-data block (no hooks are registered here).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "ipc/channel.h"
#include "ipc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = quillar::copyDataText(bytes);
    quillar::MessagePtr record = quillar::parseMessage(text.c_str());
    if (record) {
        quillar::verifyMessage(record.get());
        quillar::messageToJson(record.get());
        quillar::computeMessageHash(record.get());
    }
    quillar::freeMessage(std::move(record));

    quillar::platform::WindowMessage message;
    message.message = quillar::platform::wmCopyData;
    message.data = bytes;
    quillar::ipcWindowProc(message);
    return 0;
}
