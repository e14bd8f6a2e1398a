/*
 * Maps an encrypted integer's type code to its name and bit width by using the code as an index
 * into one table.
 */
#include "boolgate/integer.h"

namespace zelkfhe::boolgate {

namespace {
struct TypeInfo {
  const char* name;
  int bits;
};
// Row order is the code: code 4 gives euint32 with 32 bits.
constexpr TypeInfo kTypes[] = {{"ebool", 1},   {"euint4", 4},    {"euint8", 8},
                               {"euint16", 16}, {"euint32", 32},  {"euint64", 64},
                               {"euint128", 128}, {"euint160", 160}, {"euint256", 256}};
}  // namespace

std::string FheUintType::String() const { return value_ <= 8 ? kTypes[value_].name : "unknown"; }

int FheUintType::NumBits() const { return value_ <= 8 ? kTypes[value_].bits : 0; }

}  // namespace zelkfhe::boolgate
