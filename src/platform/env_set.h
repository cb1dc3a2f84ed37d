#pragma once
// Setting this process's environment, which the programs it starts inherit.

#include <string>

namespace platform {

// Sets the variable to `value` unless it is set already (to anything, the
// empty text included): a value the user chose wins.
void setEnvDefault(const std::string& name, const std::string& value);

}  // namespace platform
