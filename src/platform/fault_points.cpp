// Nothing else may live in this file: a test binary replaces this definition
// with its own, which works only while no other symbol pulls this object in.

#include "platform/fault_points.h"

namespace platform {

void atomicReplaceStep(AtomicReplaceStep /*step*/, const std::string& /*path*/) {}

}  // namespace platform
