#pragma once
// Every writer of an output file checks first that the output is none of the
// files it reads and no file of the library: compared as given, after
// resolving both to canonical paths, and by device and inode (hard links, bind
// mounts). Neither check is lifted by an overwrite flag.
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

// "out_path is a file of the library; refusing to overwrite it." when `out`
// (followed through links) is an existing media file under one of `source_roots`,
// or a hard link to one.
Status refuse_library_file_as_output(const fs::path& out, const std::vector<std::string>& source_roots);

// The checks every export makes on its output before anything is written: none
// of `inputs`, no file of the library (the current source folders), and when
// something already stands at the path, a regular file (a folder, a FIFO or a
// device would take the render's output, or never end it).
Status check_output_file(const fs::path& out, const std::vector<fs::path>& inputs);

}  // namespace tovimar
