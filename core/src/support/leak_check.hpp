#pragma once

// NUVEL_LEAK_CHECKED is defined where the program runs under AddressSanitizer's leak check (g++ and clang
// name that build differently), with the leak checker's interface at hand.
#if defined(__SANITIZE_ADDRESS__)
#define NUVEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVEL_LEAK_CHECKED 1
#endif
#endif

#ifdef NUVEL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif
