#include "util/known_errors.hpp"

namespace tovimar {

namespace {

// The part of each text that identifies it inside a longer message.
constexpr std::string_view not_indexed_mark = "尚未建立索引";
constexpr std::string_view reindex_mark = "重建索引";

}  // namespace

std::string_view error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_indexed:
      return "尚未建立索引";
    case ErrorCode::reindex_required:
      return "模型已切换，请重建索引";
  }
  return {};
}

std::optional<ErrorCode> error_code_of(std::string_view text) {
  if (text.find(not_indexed_mark) != std::string_view::npos) return ErrorCode::not_indexed;
  if (text.find(reindex_mark) != std::string_view::npos) return ErrorCode::reindex_required;
  return std::nullopt;
}

}  // namespace tovimar
