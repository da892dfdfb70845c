// secureZero's stores survive optimisation: a secret in a stack frame that ends right after its
// wipe is gone, where a plain memset of the same bytes is dropped by the optimiser as a dead store.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/secure_zero.h"

namespace quillar {
namespace {

constexpr std::size_t secretSize = 64;

unsigned char secretByte(std::size_t i) {
    return static_cast<unsigned char>(0xA5 ^ (i * 37));
}

// The secret really is in memory: the compiler must assume this reads it.
void touch(const void* data) {
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

// A frame that holds a secret and ends right after wiping it.
[[gnu::noinline]] void holdSecretThenWipe(bool secure) {
    unsigned char secret[secretSize];
    for (std::size_t i = 0; i < secretSize; ++i)
        secret[i] = secretByte(i);
    touch(secret);
    if (secure)
        secureZero(secret, sizeof secret);
    else
        std::memset(secret, 0, sizeof secret);
}

// Looks through the stack space the previous call used, as it was left.
[[gnu::noinline]] bool stackStillHoldsSecret() {
    unsigned char window[16 * 1024];
    touch(window); // its bytes count as written by someone else: read them as they are
    for (std::size_t at = 0; at + secretSize <= sizeof window; ++at) {
        std::size_t i = 0;
        while (i < secretSize && window[at + i] == secretByte(i))
            ++i;
        if (i == secretSize)
            return true;
    }
    return false;
}

TEST(baseSecureZero, TheSecretIsGoneWhenItsFrameEnds) {
    holdSecretThenWipe(true);
    EXPECT_FALSE(stackStillHoldsSecret());
}

// Shows that the check above can see a wipe that the optimiser dropped.
TEST(baseSecureZero, APlainMemsetOfADyingFrameIsDropped) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps every memset, so no wipe is dropped in this build";
#endif
    holdSecretThenWipe(false);
    EXPECT_TRUE(stackStillHoldsSecret());
}

TEST(baseSecureZero, TextsAreZeroedOverTheirLength) {
    std::string text = "a secret text";
    secureZero(text);
    EXPECT_EQ(text, std::string(13, '\0'));
    secureZero(nullptr, 5); // nothing to do, no crash
}

} // namespace
} // namespace quillar
