#pragma once
// The desktop opener: links the studio hands to the system's default handler.

#include <string_view>

namespace qelvo {

// Whether a link may leave for the desktop's default handler: web links
// (http and https with an authority), mail and telephone, and nothing with a
// control character in it. `open_external` and the window's navigation both
// answer to this one list.
bool is_openable_link(std::string_view url);

}  // namespace qelvo
