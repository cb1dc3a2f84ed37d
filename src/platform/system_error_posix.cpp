/*
 * Turns an errno value into strerror's text, lowering only an ASCII capital at its start.
 */
#include <cstring>

#include "platform/system_error.h"

namespace platform {

std::string systemErrorText(unsigned long code) {
  std::string s = std::strerror(static_cast<int>(code));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace platform
