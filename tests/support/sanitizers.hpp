#pragma once

// Whether this build, tests and programs alike, runs under AddressSanitizer:
// some process tests change what a sanitized binary relies on (its read(),
// /proc) and cannot run there.

namespace qps::testing {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QPS_ADDRESS_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QPS_ADDRESS_SANITIZED)
inline constexpr bool ADDRESS_SANITIZED = true;
#else
inline constexpr bool ADDRESS_SANITIZED = false;
#endif

}  // namespace qps::testing
