// The virtual OLT's device models from the source tree (the three products and the demo's
// tour), parsed once, for the targets that want real daemon answers to start from.
#pragma once

#include <vector>

#include "sim/vold/model.h"

namespace fuzz {

const std::vector<vold::model>& models();

}  // namespace fuzz
