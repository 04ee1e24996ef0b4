#pragma once
// Every writer of an output file checks first that the output is none of the
// files it reads: compared as given, after resolving both to canonical paths,
// and by device and inode (hard links, bind mounts).
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b);

// "out_path is one of the timeline's source files; refusing to overwrite it."
// when `out` is one of `inputs`.
Status refuse_input_as_output(const fs::path& out, const std::vector<fs::path>& inputs);

}  // namespace tovimar
