// Big5 text to UTF-8 with iconv.
#include "platform/system/codepage.h"

#include <cerrno>
#include <cstddef>
#include <iconv.h>

namespace quillar::platform {

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// One conversion descriptor, closed with its owner on every path.
class Converter {
  public:
    Converter() {
        // Code page 950 is Big5 with the extensions Windows installers write (the euro sign,
        // the extra box drawing); plain Big5 is the fallback for a library without it.
        handle_ = ::iconv_open("UTF-8", "CP950");
        if (handle_ == invalidHandle())
            handle_ = ::iconv_open("UTF-8", "BIG5");
    }
    ~Converter() {
        if (valid())
            ::iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const noexcept { return handle_ != invalidHandle(); }
    iconv_t get() const noexcept { return handle_; }

  private:
    static iconv_t invalidHandle() noexcept { return reinterpret_cast<iconv_t>(-1); }
    iconv_t handle_;
};

// Without a converter the text's ASCII still reads; every other byte is unknown.
std::string asciiOnly(std::string_view bytes) {
    std::string text;
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80)
            text.push_back(c);
        else
            text += replacement;
    return text;
}

} // namespace

std::string big5ToUtf8(std::string_view big5) {
    const Converter converter;
    if (!converter.valid())
        return asciiOnly(big5);

    std::string text;
    // A Big5 character of two bytes is at most three bytes of UTF-8; ASCII stays one byte.
    text.reserve(big5.size() * 3 / 2 + 16);
    char chunk[1024];
    // iconv's signature takes a non-const input pointer but never writes through it.
    char* in = const_cast<char*>(big5.data());
    std::size_t inLeft = big5.size();
    while (inLeft > 0) {
        char* out = chunk;
        std::size_t outLeft = sizeof chunk;
        const std::size_t done = ::iconv(converter.get(), &in, &inLeft, &out, &outLeft);
        const int error = errno;
        text.append(chunk, sizeof chunk - outLeft);
        if (done != static_cast<std::size_t>(-1))
            break;
        if (error == E2BIG)
            continue; // the chunk was full: the rest goes into the next one
        // EILSEQ (not Big5) or EINVAL (a lead byte cut off at the end), or anything unforeseen:
        // that byte is unknown and the next one may start a character again.
        text += replacement;
        ++in;
        --inLeft;
        ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return text;
}

} // namespace quillar::platform
