/*
 * Breaks a script or query into short phrases, each meant for its own picture search. When a chat
 * endpoint is fully configured it is asked first, and its reply is read as a JSON array or,
 * failing that, line by line. An empty result from there, whatever the cause, leads to the local
 * splitter, which cuts at sentence marks and at wording that announces a new shot. Both ways cap
 * the list at max_shot_phrases.
 */
#include "search/query_expansion.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "embedder/unicode_text.hpp"
#include "net/http_client.hpp"
#include "library/settings.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

using json = nlohmann::json;

constexpr std::string_view shot_instruction =
    "You convert a video script or storyboard into short visual shot-search phrases for a semantic footage search "
    "engine. Output ONLY a JSON array of 3 to 8 concise English phrases, each describing one distinct visual shot. "
    "No prose, no numbering.";

// Tried in this order; each replacement works on the result of the one before.
constexpr std::array<std::string_view, 35> transitions = {
    " and then ",      " then cut to ", " then we cut to ", " we cut to ",   " cut back to ",  " cut to ",
    " cuts to ",       " followed by ", " after that ",     " transition to ", " finishing on ", " finish on ",
    " ending on ",     " ends on ",     " end on ",         " moves to ",    " move to ",      " next we ",
    " then ",          " finally ",     " open on ",        " opens on ",    " open with ",    " start with ",
    " starts with ",   " start on ",    " we begin ",       " we open ",     " we start ",     " we see ",
    " we follow ",     " begins with ", " begins on ",      " begin in ",    " begin with ",
};

// Besides the ASCII marks these are the ideographic full stop and the fullwidth forms of the
// exclamation mark, question mark and semicolon. Newline belongs here because local_shot_phrases
// puts one in place of each transition.
bool is_sentence_separator(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U';': case U'\n':
    case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF1B:
      return true;
    default:
      return false;
  }
}

bool is_comma_separator(char32_t c) { return c == U',' || c == 0xFF0C; }

bool is_piece_edge(char32_t c) {
  switch (c) {
    case U' ': case U'"': case U'\'': case U'*': case U',': case U'-': case U'.':
    case 0x00B7: case 0x2022: case 0xFF0C:
      return true;
    default:
      return false;
  }
}

bool is_list_mark(char32_t c) {
  switch (c) {
    case U' ': case U'"': case U')': case U'*': case U'-': case U'.': case 0x2022:
      return true;
    default:
      return c >= U'0' && c <= U'9';
  }
}

using CharTest = std::function<bool(char32_t)>;

// Decoding moves next forward, so i is advanced only once the character is known to be dropped;
// the first kept character stays whole.
std::string_view strip_front(std::string_view s, const CharTest& drop) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!drop(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// Scans from the front, since UTF-8 is decoded forwards, and remembers where the last kept
// character ended. If all characters are dropped, end stays 0 and the result is empty.
std::string_view strip_back(std::string_view s, const CharTest& drop) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!drop(next_code_point(s, i))) end = i;
  return s.substr(0, end);
}

std::string_view strip_both(std::string_view s, const CharTest& drop) { return strip_back(strip_front(s, drop), drop); }

// The prefix must not be empty, or the loop would never end; the same goes for the suffix in
// strip_suffixes.
std::string_view strip_prefixes(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view strip_suffixes(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Needs a non-empty search text. Matches do not overlap: replacing " then " in "a then then b"
// uses up the space between the two words, so the second "then" stays.
std::string replace_every(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// Keeps the order of first appearance. The search through kept is linear, which suits short lists.
void keep_first_unique(std::vector<std::string>& pieces) {
  std::vector<std::string> kept;
  for (auto& p : pieces)
    if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(std::move(p));
  pieces = std::move(kept);
}

// Failures are answered as an empty list, which the caller takes as the sign to split locally.
std::vector<std::string> ask_chat(const Settings& settings, std::string_view text, std::chrono::seconds time_limit) {
  HttpGetOptions options;
  options.total_timeout = time_limit;
  // The key goes to the configured address only: a redirect is not followed.
  options.follow_redirects = false;
  options.headers = {"Authorization: Bearer " + settings.chat_api_key, "Content-Type: application/json"};
  std::string body;
  bool too_long = false;
  auto collect = [&](long, std::string_view chunk) {
    // Checked before appending, so body never grows past the limit. An oversized reply is
    // discarded whole rather than parsed in part.
    if (body.size() + chunk.size() > chat_reply_limit) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto answer = http_post(chat_completions_url(settings.chat_base_url),
                          chat_request_body(settings.chat_model, text), options, collect);
  if (!answer || too_long) return {};
  return phrases_from_chat_reply(body);
}

}  // namespace

// All four settings are needed; with one missing, no request is made.
bool chat_endpoint_chosen(const Settings& s) {
  return s.chat_mode == "openai" && !s.chat_base_url.empty() && !s.chat_api_key.empty() && !s.chat_model.empty();
}

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string chat_request_body(std::string_view model, std::string_view text) {
  json body = {
      {"messages", json::array({json{{"content", shot_instruction}, {"role", "system"}},
                                json{{"content", text}, {"role", "user"}}})},
      {"model", model},
      {"temperature", 0.3},
  };
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw on it.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> phrases_from_chat_reply(std::string_view body) {
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return {};
  std::string content;
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    // Each level's type is checked before it is entered, so a reply of another shape leaves
    // content empty and ends in no phrases.
    if (choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const json& first = (*choices)[0];
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto c = message->find("content");
        if (c != message->end() && c->is_string()) content = c->get<std::string>();
      }
    }
  }
  std::string_view cleaned = trim_unicode(content);
  // The longer fence has to go first: stripping the bare one before it would leave the word "json"
  // in front of the array.
  cleaned = strip_prefixes(cleaned, "```json");
  cleaned = strip_prefixes(cleaned, "```");
  cleaned = strip_suffixes(cleaned, "```");
  cleaned = trim_unicode(cleaned);

  std::vector<std::string> phrases;
  json list = json::parse(cleaned, nullptr, false);
  // An empty array passes this test and gives no phrases. An array with a number among its texts
  // fails it and is read as lines.
  const bool all_texts =
      !list.is_discarded() && list.is_array() && std::all_of(list.begin(), list.end(), [](const json& e) {
        return e.is_string();
      });
  if (all_texts) {
    for (const auto& e : list) {
      auto phrase = trim_unicode(e.get_ref<const std::string&>());
      if (!phrase.empty()) phrases.emplace_back(phrase);
      if (phrases.size() == max_shot_phrases) break;
    }
  } else {
    phrases = clean_reply_lines(cleaned);
    if (phrases.size() > max_shot_phrases) phrases.resize(max_shot_phrases);
  }
  return phrases;
}

// Splits at sentence marks and, if commas is set, at commas too. Pieces left with fewer than two
// characters after trimming are dropped.
std::vector<std::string> split_sentence_pieces(std::string_view text, bool commas) {
  std::vector<std::string> out;
  auto give = [&](std::string_view raw) {
    std::string_view piece = trim_unicode(raw);
    piece = strip_both(piece, is_piece_edge);
    // Removing quotes or dashes can uncover whitespace that is_piece_edge does not list, such as a
    // tab, hence the second trim.
    piece = trim_unicode(piece);
    if (char_count(piece) >= 2) out.emplace_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Both ends of the separator are needed: the piece stops at its first byte and the next starts
    // after its last, so multi-byte marks vanish whole.
    const std::size_t at = i;
    const char32_t c = next_code_point(text, i);
    if (is_sentence_separator(c) || (commas && is_comma_separator(c))) {
      give(text.substr(start, at - start));
      start = i;
    }
  }
  // The text after the last separator is a piece as well, and the only one when there is no
  // separator.
  give(text.substr(start));
  return out;
}

std::vector<std::string> clean_reply_lines(std::string_view text) {
  std::vector<std::string> out;
  auto give = [&](std::string_view raw) {
    std::string_view line = trim_unicode(raw);
    // List marks go from the front alone: '2. "Dog at gate 5"' becomes 'Dog at gate 5', with its
    // closing quote removed by the next step.
    line = strip_front(line, is_list_mark);
    line = strip_both(line, [](char32_t c) { return c == U'"'; });
    line = trim_unicode(line);
    if (char_count(line) >= 2) out.emplace_back(line);
  };
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    give(text.substr(start, nl - start));
    start = nl + 1;
  }
  give(text.substr(start));
  return out;
}

std::vector<std::string> local_shot_phrases(std::string_view text) {
  const std::string lower = unicode_lower(text);
  // The transitions carry a space on both sides, so the padding lets them match at the very start
  // or end, as in "open on a beach".
  std::string padded = " " + lower + " ";

  std::size_t separators = 0;
  for (std::size_t i = 0; i < lower.size();)
    if (is_sentence_separator(next_code_point(lower, i))) ++separators;
  // Decides whether the text reads as several shots. "red car, wet road" has no sentence mark or
  // transition and stays one phrase, comma included; "red car, wet road then a dog" has a
  // transition and gives "red car", "wet road" and "a dog".
  const bool fine = separators >= 2 || std::any_of(transitions.begin(), transitions.end(), [&](std::string_view t) {
                      return padded.find(t) != std::string::npos;
                    });
  // The order of the list matters: replacing " then " before " and then " would leave a stray
  // "and" on the piece before it.
  if (fine)
    for (auto t : transitions) padded = replace_every(padded, t, "\n");

  auto pieces = split_sentence_pieces(padded, fine);
  // Duplicates go before the cut, so they take no places from later phrases.
  keep_first_unique(pieces);
  if (pieces.size() > max_shot_phrases) pieces.resize(max_shot_phrases);
  // Text too short to give a piece, such as a single letter, is returned trimmed but in its
  // original case. Blank text gives an empty list.
  if (pieces.empty()) {
    auto whole = trim_unicode(text);
    if (!whole.empty()) pieces.emplace_back(whole);
  }
  return pieces;
}

std::vector<std::string> script_to_shot_phrases_blocking(const Settings& settings, std::string_view text,
                                                         std::chrono::seconds time_limit) {
  if (chat_endpoint_chosen(settings)) {
    auto phrases = ask_chat(settings, text, time_limit);
    if (!phrases.empty()) return phrases;
  }
  return local_shot_phrases(text);
}

boost::asio::awaitable<std::vector<std::string>> script_to_shot_phrases(std::string text) {
  // The settings are loaded inside the task as well, so that read and the request both stay off
  // the awaiting thread. The text is held by reference and lives in this coroutine until the await
  // is over.
  auto work = [&text] { return script_to_shot_phrases_blocking(load_settings(), text); };
  auto phrases = co_await run_blocking(work);
  co_return phrases;
}

}  // namespace tovimar
