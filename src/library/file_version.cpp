/*
 * Gathers the path text and the file's metadata in one byte string and hashes it once; the
 * hexadecimal form formats that same number.
 */
#include "library/file_version.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "library/path_hash.hpp"

namespace tovimar {

namespace {

void append_u64_le(std::string& bytes, std::uint64_t v) {
  // Low byte first: v = 0x0102 gives 02, 01 and then six zero bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::uint64_t file_version_key(std::string_view path_text) {
  std::string bytes(path_text);
  // 0xFF cannot occur in UTF-8, so it marks where the path ends and the numbers begin.
  bytes.push_back(static_cast<char>(0xff));
  struct stat st {};
  if (::stat(std::string(path_text).c_str(), &st) == 0) {
    if (st.st_mtim.tv_sec >= 0) append_u64_le(bytes, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    append_u64_le(bytes, static_cast<std::uint64_t>(st.st_size));
  }
  return siphash13(bytes);
}

std::string file_version_hash(std::string_view path_text) { return fmt::format("{:016x}", file_version_key(path_text)); }

}  // namespace tovimar
