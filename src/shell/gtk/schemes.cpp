// The app scheme (the embedded interface) and the asset scheme (local files
// that the page may read, within the window's scope).
#include "shell/gtk/gtk_shell_impl.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/file_sender.hpp"
#include "shell/gtk/embedded_assets.hpp"

namespace tovimar {

// The scheme handlers are registered once per process and get no user data, so they find their
// shell through this pointer. build() stores it, and the destructor clears it only while it still
// names the shell being destroyed, so a newer shell is not unset.
std::atomic<GtkShellImpl*> g_current_shell{nullptr};

namespace {

// The interface's security policy, sent with every page of the app scheme.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; "
    "img-src 'self' asset: http://asset.localhost https://asset.localhost data: blob: https://tile.openstreetmap.org; "
    "media-src 'self' asset: http://asset.localhost https://asset.localhost http://127.0.0.1:* blob:; "
    "style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost asset: https://tile.openstreetmap.org; "
    "worker-src 'self' blob:";

std::string content_type_for(const fs::path& p) {
  gboolean uncertain = FALSE;
  // Only the file name is judged, since no content is passed. The guess is a GLib content type,
  // which still has to be turned into a MIME type. Both strings are owned here, and g_free accepts
  // null when either step gave nothing.
  gchar* guessed = g_content_type_guess(p.c_str(), nullptr, 0, &uncertain);
  gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  std::string out = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(guessed);
  return out;
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       std::string bytes, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The bytes move into a heap string that the GBytes points into without copying. The free
  // function deletes that string with the last reference, so holder must not be used after the
  // stream and gb are released below.
  auto* holder = new std::string(std::move(bytes));
  GBytes* gb = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(holder->size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

// The allow-origin header lets the page, whose origin differs from the asset scheme's, see the
// error status and text.
void finish_error(WebKitURISchemeRequest* request, int status, const char* text) {
  finish_with_bytes(request, status, "text/plain; charset=utf-8", text,
                    {{"Access-Control-Allow-Origin", "tovimar://localhost"}});
}

}  // namespace

void GtkShellImpl::allow_path(const fs::path& path) { hooks_.served->grant(path); }

void GtkShellImpl::on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto asset = load_embedded_asset(path);
  if (!asset) {
    finish_error(request, 404, "not found");
    return;
  }
  finish_with_bytes(request, 200, asset->content_type, std::move(asset->bytes),
                    {{"Content-Security-Policy", kContentSecurityPolicy}, {"Cache-Control", "no-cache"}});
}

void GtkShellImpl::on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto* me = g_current_shell.load();
  if (!me) {
    finish_error(request, 404, "not found");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The page sends the absolute path percent-encoded behind one slash: "/%2Fhome%2Fa.mp4" loses
  // its first slash and decodes to "/home/a.mp4". A malformed escape decodes to null, which
  // becomes an empty string and ends as 404 below.
  char* unescaped = raw_path ? g_uri_unescape_string(raw_path + (raw_path[0] == '/' ? 1 : 0), nullptr) : nullptr;
  std::string requested = unescaped ? unescaped : "";
  g_free(unescaped);
  char resolved[PATH_MAX];
  // Symbolic links and ".." are resolved before the scope check, so the check judges the file that
  // will really be opened. A relative path is refused first, since realpath would resolve it
  // against the working directory.
  if (requested.empty() || requested[0] != '/' || !::realpath(requested.c_str(), resolved)) {
    finish_error(request, 404, "not found");
    return;
  }
  fs::path canon(resolved);
  if (!me->hooks_.served->in_window(canon)) {
    log_warn(kShellLogTarget, "asset outside the allowed folders refused: {}", canon.string());
    finish_error(request, 403, "forbidden");
    return;
  }
  std::error_code ec;
  auto size = fs::file_size(canon, ec);
  // A file that vanished after realpath sets ec instead of throwing. Folders, pipes and devices
  // are turned away as well, because the code below needs a fixed size and a seekable file.
  if (ec || !fs::is_regular_file(canon)) {
    finish_error(request, 404, "not found");
    return;
  }
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
  // A request for several ranges gets the whole file.
  http::RangeAnswer answer;
  if (range_header) answer = http::evaluate_range(range_header, size);
  const bool unsatisfiable = answer.outcome == http::RangeOutcome::unsatisfiable;
  std::optional<http::ByteRange> range;
  // Any outcome other than one range or an unsatisfiable one leaves range empty, which leads to a
  // 200 answer with the whole file.
  if (answer.outcome == http::RangeOutcome::one) range = answer.range;
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"},
                                                           {"Access-Control-Allow-Origin", "tovimar://localhost"},
                                                           {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges"}};
  if (unsatisfiable) {
    headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    finish_with_bytes(request, 416, "text/plain", "", headers);
    return;
  }
  // Whole files and ranges are answered from memory, a range at most 8 MiB at a time.
  constexpr std::uint64_t kMaxChunk = 8ull << 20;
  std::uint64_t start = range ? range->first : 0;
  // Both ends are inclusive. For "bytes=0-9999999" on a file of 20000000 bytes, end is
  // min(9999999, 8388607) = 8388607, so 8388608 bytes go out and Content-Range reads "bytes
  // 0-8388607/20000000". The client sees from it that it must ask for the rest.
  std::uint64_t end = range ? std::min(range->last, range->first + kMaxChunk - 1) : (size ? size - 1 : 0);
  std::string bytes;
  // An empty file has start and end both 0, which the length formula would count as one byte.
  // Skipping the read leaves the body empty.
  if (size > 0) {
    std::ifstream in(canon, std::ios::binary);
    bytes.resize(end - start + 1);
    in.seekg(static_cast<std::streamoff>(start));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read sets the fail bit too, so a file that shrank since its size was taken gives 500
    // rather than a body padded with zeros.
    if (!in) {
      finish_error(request, 500, "read failed");
      return;
    }
  }
  if (range) headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
  finish_with_bytes(request, range ? 206 : 200, content_type_for(canon), std::move(bytes), headers);
}

}  // namespace tovimar
