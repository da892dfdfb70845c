// Wire form of one message-window message: a fixed 32-byte header (little-endian) and the byte
// block. One connection carries one frame; the parser is a pure function so that it can be
// checked without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ipc/message_window.h"

namespace quillar::platform::frame {

// "send" is answered with one ack byte after the procedure returned; "post" gets no answer.
enum class Kind : std::uint16_t { send = 1, post = 2 };

inline constexpr std::uint32_t magic = 0x4E495751; // "QWIN" on the wire
inline constexpr std::uint16_t version = 1;
inline constexpr std::size_t headerSize = 32;
inline constexpr char ack = '\x06';

enum class Status { incomplete, complete, invalid };

struct Parsed {
    Status status = Status::incomplete;
    // Bytes the frame needs in all: the header size until the header is known, then header and
    // block. A reader never needs to read further than this.
    std::size_t wanted = headerSize;
    Kind kind = Kind::post;
    WindowMessage message;
};

namespace detail {

inline void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::uint64_t getLittle(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

} // namespace detail

// The frame's bytes; empty when the block is larger than maxMessageData.
inline std::string encode(Kind kind, const WindowMessage& message) {
    if (message.data.size() > maxMessageData)
        return {};
    std::string out;
    out.reserve(headerSize + message.data.size());
    detail::putLittle(out, magic, 4);
    detail::putLittle(out, version, 2);
    detail::putLittle(out, static_cast<std::uint16_t>(kind), 2);
    detail::putLittle(out, message.message, 4);
    detail::putLittle(out, message.data.size(), 4);
    detail::putLittle(out, message.wParam, 8);
    detail::putLittle(out, static_cast<std::uint64_t>(message.lParam), 8);
    out += message.data;
    return out;
}

// Reads the frame at the start of bytes. Invalid (and it stays so with more bytes) for a wrong
// magic, version or kind, or a block longer than maxMessageData. Bytes after the frame are not
// part of it.
inline Parsed parse(std::string_view bytes) {
    Parsed result;
    if (bytes.size() < headerSize)
        return result;
    const auto kind = detail::getLittle(bytes, 6, 2);
    const auto length = detail::getLittle(bytes, 12, 4);
    if (detail::getLittle(bytes, 0, 4) != magic || detail::getLittle(bytes, 4, 2) != version ||
        (kind != static_cast<std::uint16_t>(Kind::send) &&
         kind != static_cast<std::uint16_t>(Kind::post)) ||
        length > maxMessageData) {
        result.status = Status::invalid;
        return result;
    }
    result.wanted = headerSize + static_cast<std::size_t>(length);
    if (bytes.size() < result.wanted)
        return result;
    result.status = Status::complete;
    result.kind = static_cast<Kind>(kind);
    result.message.message = static_cast<std::uint32_t>(detail::getLittle(bytes, 8, 4));
    result.message.wParam = detail::getLittle(bytes, 16, 8);
    result.message.lParam = static_cast<std::int64_t>(detail::getLittle(bytes, 24, 8));
    result.message.data.assign(bytes.substr(headerSize, static_cast<std::size_t>(length)));
    return result;
}

} // namespace quillar::platform::frame
