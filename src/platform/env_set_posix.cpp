/*
 * An overwrite argument of 0 makes setenv keep an existing value.
 */
#include <cstdlib>

#include "platform/env_set.h"

namespace platform {

void setEnvDefault(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 0); }

}  // namespace platform
