// The built-in parameter sets as the C interface numbers them.
#pragma once

#include "boolgate/parameters.h"

namespace zelkfhe::capi {

// Built-in set 0 or 1, made once per process.
const boolgate::Parameters& BuiltInParameters(int set);
// The number of the built-in set equal to params, or -1.
int ParameterSetOf(const boolgate::Parameters& params);

}  // namespace zelkfhe::capi
