#pragma once
// The one window: a GTK 3 window holding a WebKitGTK view of the embedded page, the bridge's
// native half, the import and export dialogs, and the close that ends the program.

#include <chrono>
#include <expected>
#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_channel.hpp"
#include "shell/playback_server.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace pallorin {

struct WindowOptions {
    // Set when WebKitWebDriver started the program (WEBKIT_INSPECTOR_SERVER): the view is
    // built for automation and handed to the driver's session.
    bool automation = false;
    // When set, the time of the page's first render (milliseconds since the Unix epoch) is
    // written to this file, for the start-up benchmark, and on a second line the time of the
    // first frame that shows the main screens.
    std::optional<std::filesystem::path> first_render_probe;
};

class AppWindow {
public:
    AppWindow(GtkShell& shell, PageChannel& channel, std::filesystem::path data_dir, WindowOptions options);
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Builds the window and the view and starts loading the start page, so that the web
    // engine's processes start while the core is set up. The window shows on attach. Main thread.
    std::expected<void, std::string> open();

    // Hands the set-up core to the window, answers what the page sent meanwhile, and shows the
    // window. Main thread.
    void attach(AppState& state);

    // Ends the program through its exit step, which first stops a running recording so its
    // meeting is stored. Main thread.
    void request_close();

    // Brings the window forward, for a second start on the same data folder; false once it is
    // closing, when there is nothing to bring forward. Main thread.
    bool present();

private:
    friend struct WindowSignals;

    void handle_page_message(const std::string& text);
    void run_command(long long id, std::string name, nlohmann::json args);
    void open_file_dialog(long long id, const nlohmann::json& options);
    void report_first_render();
    void write_probe_line(std::ios::openmode mode);

    GtkShell& shell_;
    PageChannel& channel_;
    std::filesystem::path data_dir_;
    AppState* state_ = nullptr;
    // Messages the page sent before the core was attached, in order.
    std::vector<std::string> early_messages_;
    WindowOptions options_;
    PlaybackServer playback_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool closing_ = false;
    bool first_render_reported_ = false;
    bool main_view_seen_ = false;
};

}  // namespace pallorin
