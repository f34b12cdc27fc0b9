// The shell's plugin commands on the bridge: the window's capability as the
// allow-list, and the window's pages as the only callers.
#include "shell/plugins.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/bridge.h"
#include "support.h"

namespace qelvo {
namespace {

class PluginBridge {
public:
    PluginBridge(const AppState& state, std::string shell_secret)
        : bridge_(&state, BridgeOptions{0, "tok", std::move(shell_secret)}) {
        std::string error;
        if (!bridge_.bind(error)) throw std::runtime_error(error);
        thread_ = std::thread([this] { bridge_.serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", bridge_.port());
        // Answered once the accept loop runs, so that stop() cannot come first.
        client_->Get("/");
    }
    ~PluginBridge() {
        bridge_.stop();
        thread_.join();
    }
    httplib::Result post(const std::string& encoded_name, const std::string& cookie) {
        return client_->Post(("/ipc/" + encoded_name).c_str(), {{"Cookie", cookie}}, "{}",
                             "application/json");
    }
    Bridge bridge_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

TEST(Plugins, TheCapabilityHoldsExactlyItsHundredCommands) {
    int allowed = 0;
    for (const char* plugin : {"app", "event", "image", "menu", "path", "resources", "tray",
                               "webview", "window", "shell", "process", "updater", "fs", "http"})
        for (const char* command : {"bundle_type",
                                    "identifier",
                                    "name",
                                    "register_listener",
                                    "remove_listener",
                                    "supports_multiple_windows",
                                    "version",
                                    "shell_version",
                                    "emit",
                                    "emit_to",
                                    "listen",
                                    "unlisten",
                                    "from_bytes",
                                    "from_path",
                                    "new",
                                    "rgba",
                                    "size",
                                    "append",
                                    "create_default",
                                    "get",
                                    "insert",
                                    "is_checked",
                                    "is_enabled",
                                    "items",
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
                                    "text",
                                    "basename",
                                    "dirname",
                                    "extname",
                                    "is_absolute",
                                    "join",
                                    "normalize",
                                    "resolve",
                                    "resolve_directory",
                                    "close",
                                    "get_by_id",
                                    "remove_by_id",
                                    "set_icon_as_template",
                                    "set_icon_with_as_template",
                                    "set_menu",
                                    "set_show_menu_on_left_click",
                                    "set_temp_dir_path",
                                    "set_title",
                                    "set_tooltip",
                                    "set_visible",
                                    "get_all_webviews",
                                    "internal_toggle_devtools",
                                    "webview_position",
                                    "webview_size",
                                    "activity_name",
                                    "available_monitors",
                                    "current_monitor",
                                    "cursor_position",
                                    "get_all_windows",
                                    "inner_position",
                                    "inner_size",
                                    "internal_toggle_maximize",
                                    "is_always_on_top",
                                    "is_closable",
                                    "is_decorated",
                                    "is_focused",
                                    "is_fullscreen",
                                    "is_maximizable",
                                    "is_maximized",
                                    "is_minimizable",
                                    "is_minimized",
                                    "is_resizable",
                                    "is_visible",
                                    "monitor_from_point",
                                    "outer_position",
                                    "outer_size",
                                    "primary_monitor",
                                    "scale_factor",
                                    "scene_identifier",
                                    "theme",
                                    "title",
                                    "execute",
                                    "open",
                                    "exit",
                                    "restart",
                                    "check",
                                    "download",
                                    "download_and_install",
                                    "install",
                                    "spawn",
                                    "read_file",
                                    "fetch",
                                    "kill",
                                    "write_text"})
            allowed += plugin_allowed(std::string("plugin:") + plugin + "|" + command);
    EXPECT_EQ(allowed, 100);
    for (const char* name :
         {"plugin:shell|spawn", "plugin:window|set_title", "plugin:fs|read_file",
          "plugin:updater|check ", "plugin:Updater|check", "plugin:updater:check", "plugin:|check",
          "plugin:updater|", "updater|check"})
        EXPECT_FALSE(plugin_allowed(name)) << name;
    EXPECT_TRUE(plugin_allowed("plugin:updater|check"));
}

TEST(Plugins, OnlyTheWindowsPagesReachThemAndOnlyWithinTheCapability) {
    test::Studio studio;
    PluginBridge window(studio.state(), "window-secret");
    const std::string page = "qelvo_token=tok; qelvo_shell=window-secret";
    struct Case {
        std::string encoded_name;
        std::string cookie;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"plugin%3Aapp%7Cname", page, 200, R"("Nervalo")"},
        {"plugin%3Aapp%7Cversion", page, 200, R"("1.0.0")"},
        {"plugin:app%7Cversion", page, 200, R"("1.0.0")"},
        {"ping", page, 200, R"("pong")"},
        {"plugin%3Ashell%7Cspawn", page, 400,
         R"("Command plugin:shell|spawn not allowed: it is not in the window's capability")"},
        {"plugin%3Awindow%7Cset_title", page, 400,
         R"("Command plugin:window|set_title not allowed: it is not in the window's capability")"},
        {"plugin%3AUpdater%7Ccheck", page, 400,
         R"("Command plugin:Updater|check not allowed: it is not in the window's capability")"},
        {"plugin%3Awindow%7Ctitle", page, 400,
         R"("Command plugin:window|title is not provided by this shell")"},
        {"plugin%3Aapp%7Cname", "qelvo_token=tok", 400,
         R"("Command plugin:app|name is available only to the studio window")"},
        {"plugin%3Aapp%7Cname", "qelvo_token=tok; qelvo_shell=guess", 400,
         R"("Command plugin:app|name is available only to the studio window")"},
        {"plugin%3Aprocess%7Crestart", "qelvo_token=tok", 400,
         R"("Command plugin:process|restart is available only to the studio window")"},
        {"plugin%3Aupdater%7Ccheck", "qelvo_shell=window-secret", 401, "unauthorized"},
    };
    for (const auto& c : cases) {
        auto res = window.post(c.encoded_name, c.cookie);
        ASSERT_TRUE(res) << c.encoded_name;
        EXPECT_EQ(res->status, c.status) << c.encoded_name << " " << c.cookie;
        EXPECT_EQ(res->body, c.body) << c.encoded_name << " " << c.cookie;
    }

    // A served studio has no window: even a cookie of the right shape is refused.
    PluginBridge served(studio.state(), "");
    auto res = served.post("plugin%3Aapp%7Cname", "qelvo_token=tok; qelvo_shell=");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"("Command plugin:app|name is available only to the studio window")");
}

TEST(Plugins, TheWindowsAddressGivesItsPagesTheShellCookies) {
    test::Studio studio;
    PluginBridge window(studio.state(), "window-secret");
    const std::string url = window.bridge_.window_url();
    EXPECT_EQ(url, window.bridge_.url() + "&shell=window-secret");
    auto cookies = [&](const std::string& query) {
        auto res = window.client_->Get(("/" + query).c_str());
        std::vector<std::string> set;
        if (res)
            for (auto [it, end] = res->headers.equal_range("Set-Cookie"); it != end; ++it)
                set.push_back(it->second);
        return set;
    };
    EXPECT_EQ(
        cookies("?token=tok&shell=window-secret"),
        (std::vector<std::string>{"qelvo_token=tok; Path=/; HttpOnly; SameSite=Strict",
                                  "qelvo_shell=window-secret; Path=/; HttpOnly; SameSite=Strict",
                                  "qelvo_desktop=1; Path=/; SameSite=Strict"}));
    EXPECT_EQ(cookies("?token=tok&shell=wrong"),
              (std::vector<std::string>{"qelvo_token=tok; Path=/; HttpOnly; SameSite=Strict"}));
    PluginBridge served(studio.state(), "");
    EXPECT_EQ(served.bridge_.window_url(), served.bridge_.url());
}

}  // namespace
}  // namespace qelvo
