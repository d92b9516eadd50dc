// Loopback addresses for tests that run a server on the fixed port 1126: one whose port is free
// just now, so that suites running side by side on one machine do not collide.
#pragma once

#include <string>

namespace testing_support {

// "PREFIX.N" for the first N from 20 to 249 (starting at a point that depends on the pid) whose
// port 1126 can be bound at this moment; "PREFIX.20" when none can.
std::string free_loopback_address(const std::string& prefix);

}  // namespace testing_support
