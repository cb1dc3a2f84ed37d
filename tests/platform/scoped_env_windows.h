#pragma once
// The environment guard moved to tests/support; this name stays only while
// tests still include it.
#include "support/scoped_env.h"

namespace wintest {
using testutil::ScopedEnv;
}  // namespace wintest
