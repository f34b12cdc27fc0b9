#pragma once
// Where the desktop window lets a navigation go. Pure, so that it can be
// tested without a display.

#include <optional>
#include <string>
#include <string_view>

namespace qelvo {

// The origin of a web address: scheme and host lowercased, the port filled
// in from the scheme's default when the address names none.
struct WebOrigin {
    std::string scheme;
    std::string host;
    int port = 0;

    bool operator==(const WebOrigin&) const = default;
};

// The origin of an http or https address; nullopt for any other scheme and
// for an address whose authority is not plainly written (a backslash, a blank
// or a control character in it, a port that is not a number).
std::optional<WebOrigin> web_origin(std::string_view url);

enum class Navigation {
    Load,         // the interface's own page: load it inside the window
    OpenOutside,  // another site: hand it to the desktop opener
    Refuse,       // neither: drop it
};

// What the window does with a navigation to `url`. `own` is the origin the
// window's interface is served from; `new_window` tells a request for a new
// window (never opened: the window is the only one) from a navigation in place.
Navigation decide_navigation(const WebOrigin& own, std::string_view url, bool new_window);

}  // namespace qelvo
