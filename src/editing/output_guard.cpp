#include "editing/output_guard.hpp"

#include <sys/stat.h>

namespace tovimar {

namespace {

fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  if (canonical_or_lexical(a) == canonical_or_lexical(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status refuse_input_as_output(const fs::path& out, const std::vector<fs::path>& inputs) {
  for (const auto& in : inputs)
    if (same_file(out, in)) return fail("out_path is one of the timeline's source files; refusing to overwrite it.");
  return {};
}

}  // namespace tovimar
