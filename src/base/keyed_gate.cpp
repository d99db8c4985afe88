/*
 * Words the refusals of a KeyedGate as errors that a request can report.
 */
#include "base/keyed_gate.h"

namespace vizidu {

Error GateRefusalError(GateRefusal why) {
  switch (why) {
    case GateRefusal::kGone:
      return Error::runtimeError("request abandoned: its client went away while it waited for another request's work");
    case GateRefusal::kDeadline:
      return Error::runtimeError("request's time limit passed while it waited for another request's work");
    case GateRefusal::kNoMemory:
      // Leaves the switch for the final return, which also covers a value outside the enumerators.
      break;
  }
  return Error::runtimeError("daemon could not take the request: out of memory");
}

}  // namespace vizidu
