#pragma once
// The temporary directory moved to tests/support; this name stays only while
// tests still include it.
#include "support/temp_dir.h"
