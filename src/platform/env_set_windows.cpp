#include <stdlib.h>

#include "platform/env.h"
#include "platform/env_set.h"
#include "platform/wide_windows.h"

namespace platform {

// _wputenv_s changes the C runtime's copies, which getenv reads, and the
// process environment that GetEnvironmentVariableW and children see.
void setEnvDefault(const std::string& name, const std::string& value) {
  if (getEnv(name)) return;
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

}  // namespace platform
