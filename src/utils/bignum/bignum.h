// Big integers (mpz_class) and big reals (bignum::Float) with their helpers.
#pragma once

#include "utils/bignum/float.h"
#include "utils/bignum/int.h"
