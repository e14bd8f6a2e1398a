// Every parameter of a built-in set, as JSON, so that anyone can check the
// set's security and noise figures: ring degrees and moduli, the secret and
// error distributions, the decomposition of every key in the bootstrap key,
// the failure probabilities measured for the set, and the LWE instances an
// attacker sees, one per way a secret is exposed (in the form the lattice
// estimator's driver script reads: name, n, q, sigma, secret, m).
#pragma once

#include <string>

namespace zelkfhe::boolgate {

// The description of built-in set `set` as a JSON object (compact text);
// throws Error("invalid parameter set") for a number that names no set.
std::string DescribeParameterSet(int set);

}  // namespace zelkfhe::boolgate
