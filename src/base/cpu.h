#pragma once

namespace vizidu::cpu {

// Whether the processor running this program has AVX2, asked once at
// start-up; the vector routines (JSON scanning, Base64) are chosen by it.
// Always false off x86-64, where none of them is built.
#if defined(__x86_64__)
extern const bool kHasAvx2;
#else
inline constexpr bool kHasAvx2 = false;
#endif

}  // namespace vizidu::cpu
