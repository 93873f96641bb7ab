// Which sanitizer the translation unit is built with, for GCC and clang
// alike: GCC names them with __SANITIZE_*__, clang only through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PYX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYX_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PYX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PYX_TSAN 1
#endif
#endif
