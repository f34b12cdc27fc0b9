/*
 * Decides where a navigation goes by comparing the origin of its address with the window's own.
 * web_origin cuts an address into scheme, host and port, and decide_navigation compares the three
 * with `own` as a whole. A nullopt origin can mean another scheme or an unclear web address, so
 * the scheme is read again to tell the two apart. Nothing here keeps state.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <cctype>

#include "commands/opener.h"

namespace qelvo {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Bytes from 0x7f up fail too, so a host with non-ASCII letters is refused unless it is written in
// its ASCII form.
bool plain_authority_char(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '<' && c != '>' && c != '^' &&
           c != '`' && c != '{' && c != '|' && c != '}';
}

}  // namespace

std::optional<WebOrigin> web_origin(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    WebOrigin origin;
    origin.scheme = lower(url.substr(0, colon));
    int default_port = 0;
    if (origin.scheme == "http")
        default_port = 80;
    else if (origin.scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    if (url.substr(colon + 1, 2) != "//") return std::nullopt;

    std::string_view authority = url.substr(colon + 3);
    // Cut before the search for "@" below: "//a/@b" has the host "a", and an "@" in the path must
    // not move it to "b".
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (!std::all_of(authority.begin(), authority.end(),
                     [](unsigned char c) { return plain_authority_char(c); }))
        return std::nullopt;
    // The host begins after the last "@": whatever precedes it is a user name
    // and password, however much it looks like a host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay in the host, and the colons between them are not taken for the port's:
        // "[::1]:8080" gives "[::1]" and "8080".
        host = authority.substr(0, close + 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    origin.host = lower(host);
    if (port.empty()) {
        origin.port = default_port;
    } else {
        // Five digits at most keep std::stoi within int; 99999 still gets that far and fails the
        // range check.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        origin.port = std::stoi(std::string(port));
        if (origin.port > 65535) return std::nullopt;
    }
    return origin;
}

Navigation decide_navigation(const WebOrigin& own, std::string_view url, bool new_window) {
    // A blob address belongs to the origin written inside it: the interface's
    // downloads are blobs of its own origin.
    std::string_view inner = url;
    const bool blob = lower(url.substr(0, 5)) == "blob:";
    if (blob) inner.remove_prefix(5);
    const auto origin = web_origin(inner);
    if (origin && *origin == own) return new_window ? Navigation::Refuse : Navigation::Load;
    // A blob of another origin, or one whose inner address has no web origin, is never handed
    // outside.
    if (blob) return Navigation::Refuse;
    // A web address whose host cannot be told for sure goes nowhere.
    const std::string scheme = lower(url.substr(0, url.find(':')));
    if (!origin && (scheme == "http" || scheme == "https")) return Navigation::Refuse;
    return is_openable_link(url) ? Navigation::OpenOutside : Navigation::Refuse;
}

}  // namespace qelvo
