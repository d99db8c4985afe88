#include "base/cpu.h"

namespace vizidu::cpu {

#if defined(__x86_64__)
// Called from a static initialiser, which may run before the compiler's own
// feature detection has: initialise it first.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace vizidu::cpu
