// open_external: hands a web, mail or telephone link to the desktop's default
// handler (xdg-open) and reports whether it was opened.
#include "commands/opener.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "commands/registry.h"
#include "process.h"

namespace qelvo {

// A link must pass two tests in turn: no control byte anywhere, then a scheme from a fixed list.
// An empty string has no colon and is refused.
bool is_openable_link(std::string_view url) {
    // Bytes are compared as unsigned, so UTF-8 text passes: 0xE4 as a signed char would be
    // negative and count as below 0x20.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // substr clamps at the end of the text, so "http:" yields ":" and is refused rather than read
    // out of range.
    if (scheme == "http" || scheme == "https") return url.substr(colon, 3) == "://";
    return scheme == "mailto" || scheme == "tel";
}

namespace {

Reply open_external(const Call& call) {
    const std::string url = call.text("url");
    auto fail = [](const std::string& why) {
        return AppError::make("打开链接失败: " + why, "error");
    };
    if (!is_openable_link(url)) throw fail("不支持的链接: " + url);
    auto result = run_process({"xdg-open", url}, {.capture_stderr = false});
    // A launch that never happened has no meaningful exit code, so it is tested first.
    if (!result.started) throw fail("无法启动 xdg-open: " + result.start_error);
    if (result.exit_code != 0) throw fail("xdg-open 退出码 " + std::to_string(result.exit_code));
    return Reply::null();
}

}  // namespace

std::vector<CommandSpec> opener_commands() {
    return {{"open_external", {{"url", ArgKind::Text}}, open_external}};
}

}  // namespace qelvo
