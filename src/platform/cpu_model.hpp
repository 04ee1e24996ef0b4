#pragma once
// The processor's model name.
#include <string>

namespace tovimar {

// The first "model name" of /proc/cpuinfo without surrounding white space;
// empty when there is none.
std::string cpu_model_name();

}  // namespace tovimar
