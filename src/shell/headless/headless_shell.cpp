/*
 * Answers the shell interface from plain fields instead of a window, so one thread can drive the
 * core while another inspects the outcome. Requests store their arguments, and the query methods
 * return copies that stay valid after the lock is released. run_event_loop blocks its caller until
 * some thread calls quit. Dialogs return at once: pick_folder uses an answer prepared beforehand,
 * while the others respond as if the user had declined.
 */
#include "shell/headless/headless_shell.hpp"

namespace tovimar {

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard l(m_);
  events_.push_back({std::string(event), payload});
}
void HeadlessShell::show_main_window() {
  std::lock_guard l(m_);
  visible_ = true;
}
void HeadlessShell::hide_main_window() {
  std::lock_guard l(m_);
  visible_ = false;
}
void HeadlessShell::focus_main_window() {
  std::lock_guard l(m_);
  visible_ = true;
  ++focus_count_;
}
// visible() takes the lock itself; locking here as well would deadlock, since the mutex is not
// recursive.
bool HeadlessShell::main_window_visible() { return visible(); }
void HeadlessShell::set_accessory(bool accessory) {
  std::lock_guard l(m_);
  accessory_ = accessory;
}
void HeadlessShell::set_hide_on_close(bool hide) {
  std::lock_guard l(m_);
  hide_on_close_ = hide;
}
bool HeadlessShell::hides_on_close() {
  std::lock_guard l(m_);
  return hide_on_close_;
}
void HeadlessShell::set_media_base(std::string base) {
  std::lock_guard l(m_);
  media_base_ = std::move(base);
}
std::string HeadlessShell::media_base() {
  std::lock_guard l(m_);
  return media_base_;
}
bool HeadlessShell::create_tray(std::string_view status_text) {
  std::lock_guard l(m_);
  tray_ = std::string(status_text);
  return true;
}
void HeadlessShell::set_tray_status(std::string_view text) {
  std::lock_guard l(m_);
  tray_ = std::string(text);
}
std::optional<std::string> HeadlessShell::pick_folder() {
  std::lock_guard l(m_);
  // Taking the answer also clears it, so each prepared folder serves one call, and the next call
  // looks like a cancelled dialog.
  return std::exchange(next_folder_, std::nullopt);
}
std::optional<std::string> HeadlessShell::pick_file(const std::vector<DialogFilter>&) { return std::nullopt; }
std::optional<std::string> HeadlessShell::save_file(std::string_view, const std::vector<DialogFilter>&) {
  return std::nullopt;
}
bool HeadlessShell::ask(std::string_view, std::string_view) { return false; }
void HeadlessShell::quit() {
  std::lock_guard l(m_);
  quit_ = true;
  cv_.notify_all();
}
void HeadlessShell::run_event_loop() {
  std::unique_lock l(m_);
  // Waiting releases the mutex, so other calls go on meanwhile. The flag is tested before
  // sleeping, so a quit that came first is not missed, and it stays set, so a later run returns at
  // once.
  cv_.wait(l, [&] { return quit_; });
}
std::vector<RecordedEvent> HeadlessShell::events() {
  std::lock_guard l(m_);
  return events_;
}
void HeadlessShell::allow_path(const std::filesystem::path& path) {
  std::lock_guard l(m_);
  // Paths are kept in call order, duplicates included, and are not checked against the disk.
  allowed_.push_back(path);
}
std::vector<std::filesystem::path> HeadlessShell::allowed_paths() {
  std::lock_guard l(m_);
  return allowed_;
}
std::vector<RecordedEvent> HeadlessShell::events_named(std::string_view name) {
  std::lock_guard l(m_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}
std::vector<nlohmann::json> HeadlessShell::payloads_named(std::string_view name) {
  std::vector<nlohmann::json> out;
  // events_named has already locked and copied, so moving the payloads out leaves the record
  // intact.
  for (auto& e : events_named(name)) out.push_back(std::move(e.payload));
  return out;
}
bool HeadlessShell::visible() {
  std::lock_guard l(m_);
  return visible_;
}
bool HeadlessShell::accessory() {
  std::lock_guard l(m_);
  return accessory_;
}
std::optional<std::string> HeadlessShell::tray_status() {
  std::lock_guard l(m_);
  return tray_;
}
int HeadlessShell::focus_count() {
  std::lock_guard l(m_);
  return focus_count_;
}
void HeadlessShell::answer_pick_folder(std::optional<std::string> path) {
  std::lock_guard l(m_);
  // A later answer replaces an unused one, and an empty optional withdraws it.
  next_folder_ = std::move(path);
}

}  // namespace tovimar
