#pragma once
// The sharing page: one self-contained HTML document (inline style and script).
#include <string_view>

namespace tovimar::share {

std::string_view share_page_html();

}  // namespace tovimar::share
