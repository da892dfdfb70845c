// UTF-8 / UTF-16 conversions, Base64 and hexadecimal decoding.
#include <array>
#include <cstring>
#include <new>

#include "log.h"
#include "toolbox.h"

namespace quillar {

namespace {

// Converts between UTF-8 and UTF-16 and between bytes and Base64 or hexadecimal text, without
// state kept between calls. The UTF conversions work one code point at a time through the helpers
// above them and refuse the whole text at the first malformed unit. The two decoders are lenient
// instead: Base64 decoding ends quietly at the first byte outside the alphabet, and hexadecimal
// decoding reads a foreign character as 0. A null input gives nullopt, or an empty string from
// base64Encode, and exhausted memory is caught and logged inside each conversion.
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the Base64 alphabet, -1 for any other byte.
constexpr std::array<int, 256> base64Values = [] {
    std::array<int, 256> values{};
    // Zero is the value of "A", so entries left at their initial 0 would make every foreign byte
    // decode as that letter.
    values.fill(-1);
    for (std::size_t i = 0; i < base64Alphabet.size(); ++i) {
        // The cast keeps the index in 0 to 255 where char is signed; the decoder's lookups need
        // the same cast.
        values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<int>(i);
    }
    return values;
}();

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// One code point from UTF-8; false for a malformed, overlong, surrogate or too-large form.
bool nextCodePoint(std::string_view text, std::size_t& at, char32_t& out) {
    // The caller guarantees at < text.size(). Both at and out change only on success.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        out = lead;
        ++at;
        return true;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1Fu;
        // The smallest value that needs this length exposes overlong forms: C1 81 decodes to 0x41,
        // which is below 0x80 and is refused.
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0Fu;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07u;
        smallest = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
        return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its bytes.
    // The subtraction cannot wrap because at is inside the text.
    if (text.size() - at < length) {
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (!isContinuation(byte)) {
            return false;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte & 0x3Fu);
    }
    // The lead byte alone does not bound the value: F4 90 80 80 is well formed by its bits but
    // gives 0x110000, past the last code point.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    out = value;
    at += length;
    return true;
}

// The inverse of nextCodePoint, with the same length limits: 0x20AC becomes E2 82 AC. It checks
// nothing, so the caller must already have ruled out surrogates and values above 0x10FFFF.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A character that is no hexadecimal digit counts as 0, so the caller cannot tell it from a real
// "0".
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

} // namespace

// An empty text gives an empty string here, whereas wideToUtf8 answers nullopt for one.
std::optional<std::u16string> utf8ToWide(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    try {
        const std::string_view source(text);
        std::u16string result;
        // One unit per byte is always enough: even a four-byte sequence yields only two units.
        result.reserve(source.size());
        for (std::size_t at = 0; at < source.size();) {
            char32_t c = 0;
            if (!nextCodePoint(source, at, c)) {
                return std::nullopt;
            }
            if (c < 0x10000) {
                result.push_back(static_cast<char16_t>(c));
            } else {
                // Code points above 0xFFFF become a surrogate pair holding ten bits each: 0x1F600
                // less 0x10000 is 0xF600, which gives D83D and DE00.
                c -= 0x10000;
                result.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

std::optional<std::string> wideToUtf8(const char16_t* text) {
    if (text == nullptr || *text == u'\0') {
        return std::nullopt;
    }
    try {
        const std::u16string_view source(text);
        std::string result;
        // A single unit needs at most three bytes, and a surrogate pair needs four for its two
        // units, so this room suffices.
        result.reserve(source.size() * 3);
        for (std::size_t at = 0; at < source.size(); ++at) {
            char32_t c = source[at];
            // Valid low halves are consumed together with their high half below, so one met here
            // stands alone and is refused.
            if (c >= 0xDC00 && c <= 0xDFFF) {
                return std::nullopt;
            }
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (at + 1 >= source.size() || source[at + 1] < 0xDC00 || source[at + 1] > 0xDFFF) {
                    return std::nullopt;
                }
                // Joins the halves again: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // increment of at steps over the low half, which the next round would otherwise
                // refuse as unpaired.
                c = 0x10000 + ((c - 0xD800) << 10) + (source[++at] - 0xDC00u);
            }
            appendUtf8(result, c);
        }
        return result;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

// The length is explicit, so the data may contain zero bytes. Null is accepted only together with
// length 0.
std::string base64Encode(const void* data, std::size_t length) {
    if (data == nullptr && length > 0) {
        QUILLAR_LOG_NULL("input");
        return {};
    }
    try {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::string result;
        // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
        result.reserve((length + 2) / 3 * 4);
        for (std::size_t at = 0; at < length; at += 3) {
            const std::size_t left = length - at;
            // Missing bytes of the last group count as zero bits, and left then decides where "="
            // stands. The single byte 4D gives the group 4D0000 and the text "TQ==".
            const unsigned int group = (unsigned{bytes[at]} << 16) |
                                       (left > 1 ? unsigned{bytes[at + 1]} << 8 : 0u) |
                                       (left > 2 ? unsigned{bytes[at + 2]} : 0u);
            result.push_back(base64Alphabet[(group >> 18) & 0x3F]);
            result.push_back(base64Alphabet[(group >> 12) & 0x3F]);
            result.push_back(left > 1 ? base64Alphabet[(group >> 6) & 0x3F] : '=');
            result.push_back(left > 2 ? base64Alphabet[group & 0x3F] : '=');
        }
        return result;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return {};
    }
}

// Encodes up to the terminating NUL, which is left out; data that may contain zero bytes needs
// base64Encode with its length.
std::optional<std::string> base64EncodeText(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    try {
        return base64Encode(input, std::strlen(input));
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

// Padding is not required and its amount is not checked, because "=" merely ends the run:
// "TQ%3D%3D", "TQ==" and "TQ" all give the one byte 4D. The result may contain zero bytes, so take
// its length from size().
std::optional<std::string> base64DecodeText(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    try {
        // Form fields arrive URL-escaped.
        std::string text(input);
        for (const auto& [escaped, plain] : {std::pair{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}}) {
            auto replaced = replaceAll(text.c_str(), escaped, plain);
            if (!replaced) {
                return std::nullopt;
            }
            text = std::move(*replaced);
        }
        // Measured only after the escapes are replaced, since "%" is outside the alphabet and
        // would end the run early.
        std::size_t run = 0;
        while (run < text.size() && base64Values[static_cast<unsigned char>(text[run])] >= 0) {
            ++run;
        }
        std::string result;
        // Three bytes for each full group and at most two for the rest: a run of 7 gives 3 + 2 =
        // 5.
        result.reserve(run / 4 * 3 + 2);
        unsigned int group = 0;
        int filled = 0;
        for (std::size_t at = 0; at < run; ++at) {
            group = (group << 6) |
                    static_cast<unsigned int>(base64Values[static_cast<unsigned char>(text[at])]);
            if (++filled == 4) {
                result.push_back(static_cast<char>((group >> 16) & 0xFF));
                result.push_back(static_cast<char>((group >> 8) & 0xFF));
                result.push_back(static_cast<char>(group & 0xFF));
                group = 0;
                filled = 0;
            }
        }
        // A last group of 3 characters gives 2 bytes, of 2 gives 1, of 1 gives nothing.
        if (filled == 3) {
            // Three characters carry 18 bits, of which the lowest two are filler: "TWE" gives
            // 0x13584, so the shifts yield 4D and 61. Two characters carry 12 bits with four of
            // filler, hence the shift by 4 below.
            result.push_back(static_cast<char>((group >> 10) & 0xFF));
            result.push_back(static_cast<char>((group >> 2) & 0xFF));
        } else if (filled == 2) {
            result.push_back(static_cast<char>((group >> 4) & 0xFF));
        }
        return result;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

// An odd last digit is dropped: "ABC" gives the single byte AB. An empty text gives an empty
// vector, not nullopt.
std::optional<std::vector<std::uint8_t>> hexToBytes(const char* input) {
    if (input == nullptr) {
        QUILLAR_LOG_NULL("input");
        return std::nullopt;
    }
    try {
        const std::size_t count = std::strlen(input) / 2;
        std::vector<std::uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] =
                static_cast<std::uint8_t>(hexValue(input[2 * i]) << 4 | hexValue(input[2 * i + 1]));
        }
        return bytes;
    } catch (const std::bad_alloc&) {
        QUILLAR_LOG_NOMEM();
        return std::nullopt;
    }
}

} // namespace quillar
