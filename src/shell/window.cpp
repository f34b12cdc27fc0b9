#include "shell/window.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app.h"
#include "embedded.h"
#include "services/jobs.h"
#include "shell/bridge.h"
#include "shell/download_name.h"
#include "shell/navigation.h"

namespace qelvo {

namespace {

// Local storage belongs to the origin, and the port is part of it: the window
// keeps one port across launches so the saved model ids and theme survive.
constexpr int kDefaultWindowPort = 47815;

int window_port(std::optional<int> flag) {
    if (flag) return *flag;
    if (const char* env = std::getenv("QELVO_WINDOW_PORT")) {
        try {
            int p = std::stoi(env);
            if (p > 0 && p < 65536) return p;
        } catch (...) {
        }
    }
    return kDefaultWindowPort;
}

// Links to other sites open in the system browser, never inside the window,
// and only those the opener accepts; nothing else leaves the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const auto& own = *static_cast<const WebOrigin*>(data);
    switch (decide_navigation(own, uri ? uri : "",
                              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        case Navigation::Load:
            return FALSE;
        case Navigation::OpenOutside:
            gtk_show_uri_on_window(nullptr, uri, GDK_CURRENT_TIME, nullptr);
            break;
        case Navigation::Refuse:
            break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A file the page hands over (a Blob link with a download name) is saved to
// the XDG download folder under that name, numbered instead of overwriting.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir) dir = g_get_home_dir();
    g_mkdir_with_parents(dir, 0700);
    const std::string path = free_download_path(dir, suggested ? suggested : "").string();
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// The window tests drive the window through WebKitWebDriver: with
// QELVO_WINDOW_AUTOMATION set (and WEBKIT_INSPECTOR_SERVER, which the driver
// sets), the one view is handed to the automation session.
bool automation_requested() {
    const char* flag = std::getenv("QELVO_WINDOW_AUTOMATION");
    return flag && *flag && std::string(flag) != "0";
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), view);
}

// Every window of the program carries the 32 x 32 icon compiled into it.
void set_default_icon() {
    auto icon = embedded::find(embedded::app_icons(), "/32x32.png");
    if (!icon) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    if (gdk_pixbuf_loader_write(loader, icon->begin, icon->bytes().size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
}

struct WindowRun {
    const AppState* state;
    std::optional<int> port;
    std::unique_ptr<Bridge> bridge;
    std::promise<void> bridge_served;  // set once the bridge stops serving
    WebOrigin origin;
    GtkWidget* window = nullptr;
    int status = 0;
};

// The first start opens the window; a later start of the program only
// activates this one (GApplication forwards it over D-Bus), which brings the
// open window forward.
void on_activate(GtkApplication* app, gpointer data) {
    auto* run = static_cast<WindowRun*>(data);
    if (run->window) {
        gtk_window_present(GTK_WINDOW(run->window));
        return;
    }
    run->bridge = std::make_unique<Bridge>(run->state,
                                           BridgeOptions{window_port(run->port), "", new_token()});
    std::string error;
    if (!run->bridge->bind(error)) {
        std::cerr << error << "\n";
        run->status = 1;
        return;  // no window: the application ends
    }
    std::thread([run] {
        run->bridge->serve();
        run->bridge_served.set_value();
    }).detach();
    run->origin = {"http", "127.0.0.1", run->bridge->port()};

    set_default_icon();
    GtkWidget* window = gtk_application_window_new(app);
    run->window = window;
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), "QELVO 创作工坊");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);

    const bool automation = automation_requested();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, automation);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "is-controlled-by-automation", automation, nullptr));
    if (automation)
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &run->origin);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), run->bridge->window_url().c_str());
    gtk_widget_show_all(window);
}

// SIGINT and SIGTERM close the window the way its close button does.
gboolean on_stop_signal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_window(const AppState& state, std::optional<int> port, int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "无法打开窗口（没有图形显示）。可使用 qelvo serve 在浏览器中打开。\n";
        return 1;
    }
    static WindowRun run{&state, port};
    GtkApplication* app = gtk_application_new(kBundleId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &run);
    g_unix_signal_add(SIGINT, on_stop_signal, app);
    g_unix_signal_add(SIGTERM, on_stop_signal, app);
    // The program's own options are not the application's to parse.
    const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    // The window is gone: no new calls, the running jobs told to stop (their
    // ffmpeg ended and reaped) and waited for within a bound, the requests in
    // flight given a moment to finish. The exit runs no destructors, since a
    // thread may still be ending.
    if (run.bridge) {
        run.bridge->stop();
        jobs::shut_down();
        run.bridge_served.get_future().wait_for(std::chrono::seconds(2));
    }
    std::_Exit(status != 0 ? status : run.status);
}

}  // namespace qelvo
