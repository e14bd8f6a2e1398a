#include "circuit/ports.h"

#include "utils/errors.h"

namespace zelkfhe::circuit {

std::string PortComments(const PortNames& names) {
  std::string s;
  // (Appended rather than formatted: a name may hold any byte but a line break.)
  for (size_t i = 0; i < names.inputs.size(); i++) s += Sprintf("# input %zu: ", i) + names.inputs[i] + "\n";
  for (size_t i = 0; i < names.outputs.size(); i++) s += Sprintf("# output %zu: ", i) + names.outputs[i] + "\n";
  return s;
}

PortNames ReadPortComments(std::string_view text, size_t nInputs, size_t nOutputs) {
  PortNames p;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] != '#') break;  // the names come before the header
    for (int out = 0; out < 2; out++) {
      const std::string_view key = out ? "# output " : "# input ";
      std::vector<std::string>& list = out ? p.outputs : p.inputs;
      if (line.substr(0, key.size()) != key) continue;
      const std::string prefix = std::string(key) + std::to_string(list.size()) + ": ";
      if (line.substr(0, prefix.size()) == prefix && line.size() > prefix.size()) {
        list.emplace_back(line.substr(prefix.size()));
      }
    }
  }
  if (p.inputs.size() != nInputs || p.outputs.size() != nOutputs) return PortNames{};
  return p;
}

}  // namespace zelkfhe::circuit
