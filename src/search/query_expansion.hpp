#pragma once
// Query expansion: a search query, or a whole script or storyboard, becomes a
// short list of visual search phrases. A chat-completions endpoint chosen in
// the settings writes them; without one, or whenever its answer is unusable,
// the text is split locally at sentence ends and script transitions.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tovimar {

struct Settings;

inline constexpr std::size_t max_shot_phrases = 8;
inline constexpr std::chrono::seconds chat_time_limit{30};
// The longest chat reply body read; a longer one counts as a failed request.
inline constexpr std::size_t chat_reply_limit = 4 << 20;

// The phrases for `text`: at most 8, in text order, none empty. Never fails;
// an empty answer means "search the text itself".
boost::asio::awaitable<std::vector<std::string>> script_to_shot_phrases(std::string text);
// The same with given settings and chat time limit, blocking (call it off the runtime threads).
std::vector<std::string> script_to_shot_phrases_blocking(const Settings& settings, std::string_view text,
                                                         std::chrono::seconds time_limit = chat_time_limit);

// --- the pieces, for the callers that need one of them and for tests

// Whether the settings choose the chat endpoint: mode "openai" and base URL, key and model all set.
bool chat_endpoint_chosen(const Settings& settings);
// The base URL without its trailing slashes, followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);
// The request body: messages (system instruction, then the text), model, temperature 0.3.
std::string chat_request_body(std::string_view model, std::string_view text);
// The phrases of a reply body: the first choice's message content, unfenced, read as
// a JSON array of texts or else line by line. Empty when the body gives none.
std::vector<std::string> phrases_from_chat_reply(std::string_view body);

// The local splitter.
std::vector<std::string> local_shot_phrases(std::string_view text);
// Cuts at sentence separators (and commas when asked) and cleans each piece;
// pieces shorter than two characters are passed over.
std::vector<std::string> split_sentence_pieces(std::string_view text, bool commas);
// Lines of a reply that is not a JSON array, with list marks and quotes removed.
std::vector<std::string> clean_reply_lines(std::string_view text);

}  // namespace tovimar
