// Names of a circuit's input and output values, and how they travel in
// Bristol Fashion text: comment lines before the header, one per value,
//   # input 0: a[7:0]
//   # input 1: c
//   # output 0: s[8:0]
// which the Bristol Fashion reader skips as it skips every '#' line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelkfhe::circuit {

// Names of the input and output values, in order ("a[7:0]" for a grouped
// value of width 8, "c" for a 1-bit one).
struct PortNames {
  std::vector<std::string> inputs, outputs;
};

// The comment lines of names (none for empty lists). A name holds no line
// break.
std::string PortComments(const PortNames& names);

// The names of such lines at the start of a text (blank lines aside), or
// empty lists when they do not name exactly nInputs inputs and nOutputs
// outputs, numbered in order.
PortNames ReadPortComments(std::string_view text, size_t nInputs, size_t nOutputs);

}  // namespace zelkfhe::circuit
