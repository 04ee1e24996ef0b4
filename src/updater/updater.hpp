#pragma once
// Application updates: asks the update server for the release description of
// this platform, and installs a release by downloading its archive, checking its
// minisign signature, unpacking it beside the installed program, swapping each
// of its entries into place and starting the new program.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/latest.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// The endpoint can be pointed elsewhere (a test server) with this variable.
inline constexpr const char* update_endpoint_variable = "TOVIMAR_UPDATE_ENDPOINT";
inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";

struct UpdaterConfig {
  std::string endpoint;    // "{{target}}" and "{{arch}}" are replaced
  std::string public_key;  // Base64 of a minisign public-key file
  std::string version;     // the running version
  fs::path executable;     // the installed program; its folder is what an update replaces
  // Starts `executable` in place of this process; answers only when that fails.
  std::function<Status(const fs::path& executable)> restart;
};

// The built-in configuration (the endpoint from the environment when set there).
UpdaterConfig default_updater_config();

// What the application keeps of updates between commands.
class UpdateService {
 public:
  // The configuration checks and installations use: the built-in one unless
  // another was given (a server of a test's own).
  UpdaterConfig config() const {
    if (auto given = given_.get()) return *given;
    return default_updater_config();
  }
  void use_config(UpdaterConfig config) { given_.put(std::move(config)); }

  // The version the last check offered to the user: the only one an installation accepts.
  Latest<std::string> offered;

 private:
  Latest<UpdaterConfig> given_;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the archive
  std::string signature;  // Base64 of its minisign signature file
};

// The 32-hex-digit id of this installation, kept in "install_id" in the data folder.
std::string ensure_install_id();

// Semantic-version order: negative, zero or positive; nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a release description for `platform_keys` (tried in order). Nothing when
// its version is not newer than `running_version` or it has no entry for the platform.
Result<std::optional<Release>> parse_release(std::string_view body, std::string_view running_version);

// The update headers ("Name: value") sent with the check and the download.
std::vector<std::string> update_headers(const UpdaterConfig& config);

// The release-description URL for this platform; an error when the endpoint or a header cannot be used.
Result<std::string> prepare_check(const UpdaterConfig& config, const std::vector<std::string>& headers);

// Asks the update server (blocking). Nothing when there is no newer release for this platform.
Result<std::optional<Release>> fetch_release(const std::string& url, const UpdaterConfig& config,
                                             const std::vector<std::string>& headers);

// Downloads, verifies and installs `release` (blocking). The running program is
// left as it was unless everything succeeds.
Status install_release(const UpdaterConfig& config, const std::vector<std::string>& headers, const Release& release);

// Re-executes `executable` with this process's arguments (descriptors are not inherited).
Status restart_program(const fs::path& executable);

}  // namespace tovimar
