// Loopback addresses for tests that run a server on the fixed port 1126: one whose port is free
// just now, so that suites running side by side on one machine do not collide.
#pragma once

#include <string>

namespace testing_support {

// An address 127.R.X.N, with X the third part of PREFIX ("127.0.X"), R from 1 to 254 and N from
// 20 to 249 chosen at random, whose port 1126 can be bound at this moment; "PREFIX.20" when none
// is found.
std::string free_loopback_address(const std::string& prefix);

}  // namespace testing_support
