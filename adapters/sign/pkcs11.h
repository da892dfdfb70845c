// The PKCS#11 interface as p11-kit declares it, with the GNU names: the standard's own names
// come as macros (value, parameter, ...) that would rename unrelated C++ identifiers.
#pragma once

#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
