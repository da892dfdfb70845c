// One connection's byte stream into the message-window frame reader: no crash, the reader never
// asks for more than one frame, a complete frame encodes back to the same bytes, and a refused
// stream stays refused however it continues.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ipc/window_frame.h"

using namespace quillar::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);

    // Read as the receiver does: never past what the frame is known to need.
    std::string buffer;
    frame::Parsed parsed = frame::parse(buffer);
    while (parsed.status == frame::Status::incomplete) {
        if (parsed.wanted > frame::headerSize + maxMessageData || parsed.wanted <= buffer.size())
            __builtin_trap();
        if (buffer.size() == stream.size())
            break;
        // Odd-sized steps, as a slow peer would deliver them.
        const std::size_t step = 1 + (buffer.size() * 7 + 3) % 61;
        const std::size_t take =
            std::min({step, parsed.wanted - buffer.size(), stream.size() - buffer.size()});
        buffer.append(stream.substr(buffer.size(), take));
        parsed = frame::parse(buffer);
    }

    const frame::Parsed whole = frame::parse(stream);
    if (whole.status != parsed.status)
        __builtin_trap();
    if (parsed.status == frame::Status::complete) {
        if (buffer.size() != parsed.wanted || whole.message.data != parsed.message.data)
            __builtin_trap();
        if (frame::encode(parsed.kind, parsed.message) != buffer)
            __builtin_trap();
    }
    return 0;
}
