// QB_SANITIZED: defined when the test is built with AddressSanitizer or
// ThreadSanitizer, whose own bookkeeping adds to every measurement of memory
// and slows an instrumented program down.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_SANITIZED 1
#endif
