// Test support: puts the process-wide log core back into its state at process start.
#pragma once

namespace quillar {

// Level 0, not configured, default path, no size limit, rollover number 0. The log calls'
// switch and prefix are reset as well.
void resetLogStateForTesting();

} // namespace quillar
