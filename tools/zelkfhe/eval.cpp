// zelkfhe eval: a circuit on encrypted values.
#include <cstdio>

#include "tool.h"

namespace zktool {

int Eval(int, char**) { Fail("eval: not available in this build"); }

}  // namespace zktool
