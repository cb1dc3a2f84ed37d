// Nothing else may live in this file: a test program replaces this definition
// with its own, which works only while no other symbol pulls this object in.

#include "platform/access_windows.h"

namespace platform {

EntrySecurity viewedSecurity(const std::string& /*path*/, EntrySecurity read) { return read; }

}  // namespace platform
