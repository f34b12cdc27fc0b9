/*
 * Answers plugin commands with an Outcome whose text is JSON. A call passes call_plugin's checks
 * in order: the name must stand in the fixed table, the request must come from the window, and
 * serve must have a branch for it. The table is wider than serve, so a granted command can still
 * be rejected: "plugin:menu|popup" passes the first two checks and falls through every branch.
 * What serve throws is turned into a rejection as well.
 */
#include "shell/plugins.h"

#include <array>
#include <string>

#include "app.h"
#include "json.h"
#include "shell/updater.h"

namespace qelvo {

namespace {

struct PluginGrant {
    std::string_view plugin;
    // A view, not a container: the array behind it lives as long as the grant initialized from the
    // braces, so a grant copied out of a temporary would point at a dead array.
    std::initializer_list<std::string_view> commands;
};

// The window's one capability: exactly these 100 commands.
const std::array<PluginGrant, 12>& capability() {
    // The array's size must follow the rows: one row too many does not compile, while a missing
    // one leaves an empty grant at the end, which has no commands and so allows nothing.
    static const std::array<PluginGrant, 12> table{{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
        {"shell", {"execute", "open"}},
        {"process", {"exit", "restart"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    }};
    return table;
}

Outcome rejected(std::string text) { return {Outcome::Rejected, dump(json(std::move(text)))}; }

Outcome download_and_install(std::string_view name, std::string_view raw) {
    // Parsing is told not to throw: malformed text yields a discarded value, which is not an
    // object and is rejected below. Empty text counts as {} and so fails later, on the missing
    // rid.
    const json args = raw.empty() ? json::object() : json::parse(raw, nullptr, false);
    if (!args.is_object())
        return rejected("invalid args for command `" + std::string(name) +
                        "`: the arguments are not a JSON object");
    // `onEvent` (a progress channel nobody listens to) is accepted and ignored.
    auto rid = args.find("rid");
    if (rid == args.end() || rid->is_null()) return rejected(missing_key_text(name, "rid"));
    // 7 passes; 7.0 and "7" do not.
    if (!rid->is_number_integer())
        return rejected(invalid_args_text("rid", name, "expected an integer"));
    // An empty string means success; anything else is the reason for the failure.
    const std::string failure = updater::download_and_install(rid->get<int64_t>());
    if (!failure.empty()) return rejected("update failed: " + failure);
    return {Outcome::Resolved, "null"};
}

// The commands of the capability that this shell serves.
Outcome serve(std::string_view name, std::string_view raw) {
    if (name == "plugin:updater|check") return {Outcome::Resolved, dump(updater::check())};
    if (name == "plugin:updater|download_and_install") return download_and_install(name, raw);
    // Whatever text restart returns goes out as a rejection; this command has no resolved answer.
    if (name == "plugin:process|restart") return rejected(updater::restart());
    if (name == "plugin:app|name") return {Outcome::Resolved, dump(json(updater::kProductName))};
    if (name == "plugin:app|version")
        return {Outcome::Resolved, dump(json(updater::running_version()))};
    if (name == "plugin:app|identifier") return {Outcome::Resolved, dump(json(kBundleId))};
    return rejected("Command " + std::string(name) + " is not provided by this shell");
}

}  // namespace

bool plugin_allowed(std::string_view name) {
    if (!is_plugin_command(name)) return false;
    // Drops "plugin:", which the check above has found. "plugin:updater|check" splits into
    // "updater" and "check"; only the first bar counts, so "plugin:app|name|x" asks for "name|x",
    // which no row holds.
    name.remove_prefix(7);
    const auto bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    const auto plugin = name.substr(0, bar);
    const auto command = name.substr(bar + 1);
    for (const auto& grant : capability())
        if (grant.plugin == plugin)
            for (auto c : grant.commands)
                if (c == command) return true;
    return false;
}

Outcome call_plugin(std::string_view name, std::string_view raw_args, bool from_window) {
    if (!plugin_allowed(name))
        return rejected("Command " + std::string(name) +
                        " not allowed: it is not in the window's capability");
    if (!from_window)
        return rejected("Command " + std::string(name) + " is available only to the studio window");
    // An exception from the updater or the JSON code ends here; the caller learns only which
    // command failed, not the cause.
    try {
        return serve(name, raw_args);
    } catch (...) {
        return rejected("Command " + std::string(name) + " failed");
    }
}

}  // namespace qelvo
