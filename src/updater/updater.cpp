/*
 * Finds a newer release, installs it over the running program's folder and can start the new
 * program in place of the old one. prepare_check turns the configured endpoint into the URL that
 * fetch_release asks, and parse_release turns the answer into a Release only when it is newer and
 * offered for this platform. install_release downloads the archive into a staging folder, verifies
 * it, unpacks it there and then renames its entries into place. The stages share no state in
 * memory: the configuration, headers and release are passed along, while the install id lives in a
 * file.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "net/http_client.hpp"
#include "platform/base_dirs.hpp"
#include "updater/minisign.hpp"
#include "updater_config.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds connect_timeout{15};
constexpr std::chrono::seconds check_timeout{60};
// The download sets this stall limit but no total limit, since its duration depends on the
// archive's size and the connection.
constexpr std::chrono::seconds download_stall_timeout{60};
// In bytes: a description of exactly 1048576 bytes is still accepted.
constexpr std::size_t release_description_limit = 1 << 20;
constexpr std::chrono::minutes unpack_timeout{10};
constexpr std::string_view staging_prefix = ".tovimar-update-";

// Matches what new_install_id writes: 16 bytes as 32 hex digits. The cast matters because isxdigit
// is undefined for negative char values.
bool is_hex_id(std::string_view s) {
  return s.size() == 32 && std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Falls back to std::random_device when OpenSSL has no random bytes to give. Two digits for each
// byte keep leading zeros, so the length stays 32.
std::string new_install_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty match would be found without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};

// Takes plain decimal digits only. "0" is a number, but "01", an empty text, a sign or a value
// beyond 64 bits gives nothing.
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps empty parts, so n separators give n + 1 parts: "1..2" gives "1", "" and "2". parse_version
// relies on this to refuse empty identifiers and missing numbers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::optional<Version> parse_version(std::string_view text) {
  // Cut before looking for '-', because build metadata may contain one: "1.2.0+a-b" is a release,
  // not a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);  // build metadata
  Version v;
  // Only the first '-' separates; later ones belong to the identifiers. "1.2.0-rc-x.1" gives the
  // core 1.2.0 and the identifiers "rc-x" and "1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = version_number(core[0]), b = version_number(core[1]), c = version_number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

// Two numbers compare by value, so "2" sorts before "10", which a text comparison would reverse.
// Whatever version_number refuses, such as "01", counts as text.
int compare_identifiers(const std::string& a, const std::string& b) {
  auto na = version_number(a), nb = version_number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers sort before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A member of another type is treated like a missing one, so callers need to test only for an
// empty string.
std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A file name in `dir` that nothing uses yet.
fs::path unused_name(const fs::path& dir, std::string_view prefix) {
  std::string chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  for (;;) {
    std::string name(prefix);
    for (int i = 0; i < 10; ++i) name += chars[rd() % chars.size()];
    // With an error code, exists does not throw but answers false on failure. The loop then ends,
    // and the caller's create_directory meets the problem.
    std::error_code ec;
    if (!fs::exists(dir / name, ec)) return dir / name;
  }
}

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Swaps two existing paths in one step (each ends up where the other was).
bool exchange(const fs::path& a, const fs::path& b) {
  // The kernel requires both paths to exist on one file system. On failure errno is left for the
  // caller to report.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// One unpacked entry moved into the install folder, remembered so a later failure can put things back.
struct Placed {
  fs::path target;
  fs::path staged;    // where the replaced entry now is (when there was one)
  // When false, `staged` is the vacant path the entry came from, so undoing is a plain rename back
  // instead of a swap.
  bool replaced = false;
};

// Moves every entry of `unpacked` into `install_dir`. An entry that exists there is
// exchanged with the new one (the old one lands in `unpacked`); on a failure the
// entries already moved are put back.
Status place_entries(const fs::path& unpacked, const fs::path& install_dir, const std::string& program_name) {
  // The names are collected first because the moves below change the very folder being listed.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(unpacked)) names.push_back(e.path().filename().string());
  // The program goes last, so it is never new while the files beside it are old.
  std::ranges::sort(names, [&](const std::string& a, const std::string& b) {
    // false sorts before true, so the program comes last and the others go by name: with the
    // program "app", the order is "lib", "zed", "app".
    return std::pair(a == program_name, a) < std::pair(b == program_name, b);
  });
  std::vector<Placed> done;
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->replaced)
        exchange(it->staged, it->target);
      else
        ::rename(it->target.c_str(), it->staged.c_str());
    }
  };
  // Entries move whole. A folder that exists in both places is swapped, not merged, so files found
  // only in the installed folder leave with it.
  for (const auto& name : names) {
    fs::path from = unpacked / name, to = install_dir / name;
    struct stat st;
    // lstat does not follow links, so a symbolic link, even a dangling one, counts as an existing
    // entry and is itself swapped.
    bool exists = ::lstat(to.c_str(), &st) == 0;
    // If something appears at the target after the lstat, RENAME_NOREPLACE makes the move fail
    // instead of overwriting it.
    bool ok = exists ? exchange(from, to)
                     : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok) {
      // Saved first, because the renames in undo can change errno.
      int err = errno;
      undo();
      return fail(fmt::format("could not move {} into place: {}", to.string(), errno_message(err)));
    }
    done.push_back({to, from, exists});
  }
  return {};
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  // The environment variable wins over the built-in endpoint; set but empty, it counts as unset.
  const char* endpoint = std::getenv(update_endpoint_variable);
  c.endpoint = endpoint && *endpoint ? endpoint : build::update_endpoint;
  c.public_key = build::update_public_key;
  c.version = build::version;
  std::error_code ec;
  // Must be read before an install: the link follows the running file, so after the swap it would
  // name the staging folder. On failure the path stays empty, which install_release refuses.
  c.executable = fs::read_symlink("/proc/self/exe", ec);
  c.restart = restart_program;
  return c;
}

// Reads the stored id, or makes and stores a new one when the file is missing or holds no valid
// id. Without a data folder each call answers a different id.
std::string ensure_install_id() {
  auto dir = data_dir();
  if (!dir) return new_install_id();
  fs::path file = *dir / "install_id";
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    // Surrounding whitespace is dropped, so a file ending in a newline still holds a valid id.
    std::string id = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (is_hex_id(id)) {
      return ascii_lowercase(id);
    }
  }
  std::string id = new_install_id();
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // Storing is optional: if it fails, the caller still gets an id, but the next call will not find
  // it and makes another.
  if (!ec) (void)write_file_atomic(file, id);
  return id;
}

// Answers -1, 0 or 1, or nothing when either text is not a valid version. Build metadata plays no
// part: "1.2.0+a" equals "1.2.0+b".
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto core_a = std::tie(va->major, va->minor, va->patch), core_b = std::tie(vb->major, vb->minor, vb->patch);
  if (core_a != core_b) return core_a < core_b ? -1 : 1;
  // A pre-release sorts before its release; otherwise identifiers compare in turn.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : va->pre.empty() ? 1 : -1;
  // The first difference decides: for "rc.2" and "rc.10", "rc" is equal, then 2 is below 10,
  // giving -1.
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
  // With all shared identifiers equal, the shorter list sorts first: "alpha" before "alpha.1".
  return va->pre.size() == vb->pre.size() ? 0 : va->pre.size() < vb->pre.size() ? -1 : 1;
}

// Has three outcomes: an error for a description that cannot be used, an empty optional when there
// is nothing to install, or the release.
Result<std::optional<Release>> parse_release(std::string_view body, std::string_view running_version) {
  // With exceptions turned off, invalid JSON gives a discarded value, which is not an object and
  // so fails the next test.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return fail("the release description is not a JSON object");
  Release r;
  r.version = text_member(doc, "version");
  if (r.version.empty()) r.version = text_member(doc, "name");
  std::string_view version = r.version;
  if (version.starts_with('v')) version.remove_prefix(1);
  auto order = compare_versions(version, running_version);
  if (!order) return fail(fmt::format("the release description has no valid version (`{}`)", r.version));
  // Decided before the download fields are read, so a description of the running or an older
  // version means "nothing new" even if those fields are incomplete.
  if (*order <= 0) return std::optional<Release>();
  r.version = std::string(version);
  if (auto it = doc.find("notes"); it != doc.end() && it->is_string()) r.notes = it->get<std::string>();

  // Without a `platforms` member, the top-level object itself carries `url` and `signature`.
  const json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("the release description's `platforms` is not an object");
    std::string plain = fmt::format("{}-{}", update_target, update_arch);
    // The key ending in "-app" is preferred; the plain one is used only when that is absent.
    auto it = platforms->find(plain + "-app");
    if (it == platforms->end()) it = platforms->find(plain);
    if (it == platforms->end()) return std::optional<Release>();  // not released for this platform
    if (!it->is_object()) return fail(fmt::format("the release description's entry {} is not an object", it.key()));
    entry = &*it;
  }
  r.url = text_member(*entry, "url");
  r.signature = text_member(*entry, "signature");
  if (r.url.empty() || r.signature.empty()) return fail("the release description has no download `url` and `signature`");
  if (!r.url.starts_with("https://") && !r.url.starts_with("http://"))
    return fail(fmt::format("the release download is not an http(s) URL: {}", r.url));
  return std::optional<Release>(std::move(r));
}

// Each call goes through ensure_install_id, which may read or write the id file. Where the id
// cannot be stored, only reusing one header list keeps the same id across requests.
std::vector<std::string> update_headers(const UpdaterConfig& config) {
  return {"X-Tovimar-Install: " + ensure_install_id(), "X-Tovimar-Version: " + config.version};
}

Result<std::string> prepare_check(const UpdaterConfig& config, const std::vector<std::string>& headers) {
  std::string url = replace_all(replace_all(config.endpoint, "{{target}}", update_target), "{{arch}}", update_arch);
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail(fmt::format("the update endpoint is not an http(s) URL: {}", url));
  // A line break inside a value would end the header early and turn the rest into a further header
  // line.
  for (const auto& h : headers)
    if (h.find_first_of("\r\n") != std::string::npos) return fail(fmt::format("invalid header: {}", h));
  return url;
}

Result<std::optional<Release>> fetch_release(const std::string& url, const UpdaterConfig& config,
                                             const std::vector<std::string>& headers) {
  HttpGetOptions options;
  options.connect_timeout = connect_timeout;
  options.stall_timeout = connect_timeout;
  options.total_timeout = check_timeout;
  options.headers = headers;
  options.headers.push_back("Accept: application/json");
  std::string body;
  bool too_long = false;
  auto answer = http_get(url, options, [&](long status, std::string_view chunk) {
    if (status < 200 || status > 299) return false;
    // Tested before appending, so the body never grows past the limit. The comma expression sets
    // the flag and answers false, and the flag later selects the right error.
    if (body.size() + chunk.size() > release_description_limit) return too_long = true, false;
    body.append(chunk);
    return true;
  });
  if (!answer) return fail(answer.error());
  // 204 lies within 200 to 299, so it must be caught here: its empty body would otherwise fail as
  // invalid JSON.
  if (answer->status == 204) return std::optional<Release>();  // the server's way of saying "nothing new"
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("the update server answered {}", answer->status_text()));
  if (too_long) return fail("the release description is too long");
  return parse_release(body, config.version);
}

// The install folder's existing entries stay untouched until place_entries, the last step; a
// failure in any earlier step leaves the installed version as it was.
Status install_release(const UpdaterConfig& config, const std::vector<std::string>& headers, const Release& release) {
  if (config.executable.empty()) return fail("the installed program could not be located");
  fs::path install_dir = config.executable.parent_path();
  std::string program_name = config.executable.filename().string();

  // Everything is prepared in a folder beside the program (same file system, so the
  // final moves are renames) and that folder is removed whatever happens.
  fs::path staging = unused_name(install_dir, staging_prefix);
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return fail(fmt::format("could not prepare the update in {}: {}", install_dir.string(), ec.message()));
  // Declared only after the folder exists, so each later return removes it. After a successful
  // install it also deletes the replaced entries, which the swaps left in `unpacked`. The running
  // program keeps working, since Linux holds its file until the process ends.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{staging};

  fs::path archive = staging / "update.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    if (!out) return fail(fmt::format("could not write {}", archive.string()));
    HttpGetOptions options;
    options.connect_timeout = connect_timeout;
    options.stall_timeout = download_stall_timeout;
    options.headers = headers;
    options.headers.push_back("Accept: application/octet-stream");
    bool write_failed = false;
    auto answer = http_get(release.url, options, [&](long status, std::string_view chunk) {
      // Refuses the body of an error answer, so an error page does not end up in the archive.
      if (status < 200 || status > 299) return false;
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) return write_failed = true, false;
      return true;
    });
    if (!answer) return fail(answer.error());
    if (answer->status < 200 || answer->status > 299)
      return fail(fmt::format("Download request failed with status: {}", answer->status));
    // Buffered bytes may reach the disk only now, so a full disk can show up here; the stream is
    // therefore tested after closing. verify_minisign then reads the complete file by its path.
    out.close();
    if (write_failed || !out) return fail(fmt::format("could not write {}", archive.string()));
  }

  // Nothing from the archive is looked at before its signature is checked.
  auto key = decode_base64(config.public_key);
  if (!key) return fail("the update public key is not Base64");
  // Base64 is used twice: the configured key and the release's signature each wrap a whole
  // minisign text, whose own Base64 lines verify_minisign decodes.
  auto signature = decode_base64(release.signature);
  if (!signature) return fail("the update signature is not Base64");
  TRY_STATUS(verify_minisign(archive, *signature, *key));

  fs::path unpacked = staging / "unpacked";
  fs::create_directory(unpacked, ec);
  if (ec) return fail(fmt::format("could not unpack the update: {}", ec.message()));
  // With --no-same-owner the unpacked files belong to the user running the update, even for root,
  // instead of the owner recorded in the archive.
  ProcessCommand tar{"tar", {"-x", "-z", "--no-same-owner", "-f", archive.string(), "-C", unpacked.string()}};
  ProcessOptions options;
  options.timeout = unpack_timeout;
  auto run = run_process(tar, options);
  if (!run) return fail(fmt::format("could not unpack the update: {}", run.error()));
  if (!run->success())
    return fail(fmt::format("could not unpack the update ({}): {}", run->status_text(), run->stderr_text));
  struct stat st;
  fs::path new_program = unpacked / program_name;
  // The archive must hold the program at its top level, under the installed program's file name,
  // as a regular file its owner may execute. lstat makes a symbolic link fail this test.
  if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail(fmt::format("the update does not contain the program {}", program_name));

  return place_entries(unpacked, install_dir, program_name);
}

// Replaces this process with `executable`, passing on the arguments of this run, and returns only
// on failure. The close-on-exec marks take effect only when execv succeeds, so after a failure the
// descriptors are still open here.
Status restart_program(const fs::path& executable) {
  std::vector<std::string> args;
  {
    // The kernel ends each argument with a zero byte, so splitting there keeps spaces and empty
    // arguments intact.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
  }
  // If the list cannot be read, the program still needs its own name as the first argument.
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sockets and files of this run must not outlive it in the new program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return fail(fmt::format("could not start {}: {}", executable.string(), errno_message(errno)));
}

}  // namespace tovimar
