/*
 * Builds the program's single window: a GTK window around a WebKit view that loads the embedded
 * page from the program's own scheme and turns the page's script messages into commands, file
 * dialogs and start-up probe lines. open() wires the web context, user content manager, settings
 * and view to the static callbacks in WindowSignals, which reach back into AppWindow through the
 * `self` pointer given with each signal. Messages that arrive before attach() supplies the core
 * state are queued and replayed in order. Each command runs on its own detached thread and answers
 * through the page channel, and closing goes through request_close, which hands the ending to
 * end_program.
 */
#include "shell/app_window.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <fstream>
#include <thread>
#include <utility>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/program_exit.hpp"
#include "config/app_config.hpp"
#include "config/ui_assets.hpp"
#include "platform/opener.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/file_patterns.hpp"
#include "core/folders.hpp"

namespace pallorin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Folder names below the data folder where WebKit keeps its site data and its cache.
constexpr const char* kWebViewDataFolder = "webview";
constexpr const char* kWebViewCacheFolder = "webview-cache";
// Downloads the page starts use blob URLs of this origin; decide_policy lets navigations to them
// through.
constexpr std::string_view kAppBlobPrefix = "blob:pallorin://localhost/";
constexpr const char* kCommandCrashed = "The command stopped unexpectedly.";
constexpr const char* kNoThread = "Couldn't start the command: ";
// Schemes handed to the system opener; is_external_link compares them without regard to ASCII
// case.
constexpr std::array<std::string_view, 4> kExternalSchemes = {"http:", "https:", "mailto:", "tel:"};
// For the start-up benchmark: settles on the first frame that shows one of the main views.
constexpr std::string_view kMainViewProbe = R"js(
return await new Promise((resolve) => {
  const look = () => {
    if (document.querySelector('[data-view]')) requestAnimationFrame(() => resolve(true));
    else requestAnimationFrame(look);
  };
  look();
});
)js";

bool is_external_link(std::string_view uri) {
    for (auto scheme : kExternalSchemes) {
        if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
    }
    return false;
}

// Links leave the window for the desktop's browser or mail program, off the main thread.
void open_externally(std::string uri) {
    // Creating a thread can throw std::system_error; the link is then dropped rather than letting
    // the exception escape into the GTK callback. The URI is moved into the thread so it outlives
    // the caller, and the opener's result is not looked at.
    try {
        std::thread([uri = std::move(uri)] { (void)open_with_system(uri); }).detach();
    } catch (const std::exception&) {
    }
}

// Returns options[key] only when options is an object and the key holds a string; a missing key, a
// non-string value or non-object options all yield the fallback.
std::string text_option(const json& options, const char* key, std::string fallback) {
    if (!options.is_object() || !options.contains(key) || !options[key].is_string()) return fallback;
    return options[key].get<std::string>();
}

// True only for the JSON boolean true; the string "true" or the number 1 count as false.
bool bool_option(const json& options, const char* key) {
    return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

std::string window_title() { return std::string(kAppConfig.window.title); }

}  // namespace

// The C callbacks GTK and WebKit call, kept in one place.
struct WindowSignals {
    // Answers each request of the app scheme at once: a URL outside the app origin gets 404
    // without touching the asset table.
    static void serve_asset(WebKitURISchemeRequest* request, gpointer) {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        SchemeAnswer answer = is_app_url(uri != nullptr ? uri : "")
                                  ? answer_asset_request(webkit_uri_scheme_request_get_path(request))
                                  : SchemeAnswer{404, "text/plain; charset=utf-8", "Not found"};
        // g_bytes_new copies the body, so `answer` may go away; the stream and the response keep
        // their own references, which is why each local reference is dropped right after it is
        // handed on.
        const gsize size = answer.body.size();
        GBytes* bytes = g_bytes_new(answer.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        // The header list replaces what the response knew, so it carries the type as well.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
        // Every answer, a 404 or 500 included, carries the policy and nosniff headers.
        soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Response decisions return FALSE and are left to WebKit. Navigations to the app origin or its
    // blob URLs are used; every other navigation or new-window action is ignored, and a link with
    // an external scheme is passed to the system first.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view uri = raw_uri != nullptr ? raw_uri : "";
        // Blob URLs of our own origin carry the page's export downloads.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(uri) || uri.starts_with(kAppBlobPrefix))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Only navigations made on a user gesture go out; a script-driven navigation to an
        // external URL is just dropped.
        if (webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) {
            open_externally(std::string(uri));
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning null from "create" means no new view exists, so window.open and target="_blank"
    // links open nothing.
    static GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // The message text is copied into a std::string before g_free, so handle_page_message works on
    // memory it owns.
    static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* window = static_cast<AppWindow*>(self);
        // Only the program's own page may speak to it.
        const char* current = webkit_web_view_get_uri(window->view_);
        // The view's current URI is checked, so a page navigated outside the app origin gets no
        // hearing.
        if (current == nullptr || !is_app_url(current)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (value == nullptr || !jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        if (text == nullptr) return;
        std::string message(text);
        g_free(text);
        window->handle_page_message(message);
    }

    // Returning TRUE stops GTK's default destroy; request_close decides whether the window hides
    // now or stays during a recording's stop.
    static gboolean delete_window(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<AppWindow*>(self)->request_close();
        return TRUE;
    }

    // The page calling window.close() takes the same path as the window's close button.
    static void page_closed(WebKitWebView*, gpointer self) { static_cast<AppWindow*>(self)->request_close(); }

    // What file_dialog_response needs to answer: allocated in open_file_dialog and deleted by the
    // destroy notify of the "response" connection.
    struct DialogRequest {
        AppWindow* window;
        long long id;
        bool multiple;
    };

    // The answer is null on cancel or when no file came back, an array of paths with `multiple`,
    // else a single path string. Each response posts one answer for the id, then drops the
    // reference taken when the dialog was created.
    static void file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* request = static_cast<DialogRequest*>(data);
        nlohmann::ordered_json value = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (request->multiple) {
                value = nlohmann::ordered_json::array();
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                for (GSList* it = names; it != nullptr; it = it->next) value.push_back(static_cast<char*>(it->data));
                g_slist_free_full(names, g_free);
            } else if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                value = name;
                g_free(name);
            }
        }
        request->window->channel_.post(answer_message(request->id, value));
        g_object_unref(dialog);
    }

    // Every download the context starts gets its destination from decide_destination.
    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        g_signal_connect(download, "decide-destination", G_CALLBACK(&WindowSignals::decide_destination), self);
    }

    // Exports arrive as the page's file downloads: ask where to save, and never overwrite a
    // file without the dialog's confirmation.
    static gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
        auto* window = static_cast<AppWindow*>(self);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            "Save", GTK_WINDOW(window->window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        gtk_file_chooser_set_current_folder(chooser, downloads != nullptr ? downloads : g_get_home_dir());
        char* name = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(name);
        // The extra reference keeps the download alive while the dialog is open;
        // save_dialog_response drops it.
        g_object_ref(download);
        g_signal_connect(dialog, "response", G_CALLBACK(&WindowSignals::save_dialog_response), download);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return TRUE;
    }

    // The chosen path becomes a file URI, as the destination expects a URI; when conversion fails
    // the raw path is passed. Cancelling the dialog cancels the download. Both the download's
    // extra reference and the dialog's are dropped on every path.
    static void save_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* download = static_cast<WebKitDownload*>(data);
        char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
        if (path != nullptr) {
            // The dialog has asked about an existing file already.
            webkit_download_set_allow_overwrite(download, TRUE);
            char* uri = g_filename_to_uri(path, nullptr, nullptr);
            webkit_download_set_destination(download, uri != nullptr ? uri : path);
            g_free(uri);
            g_free(path);
        } else {
            webkit_download_cancel(download);
        }
        g_object_unref(download);
        g_object_unref(dialog);
    }

    // Names the program to the WebDriver session by product name and version, and answers the
    // session's request for a view with the existing view rather than a new one.
    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(kAppConfig.product_name).c_str());
        const auto version = kAppConfig.semantic_version;
        webkit_application_info_set_version(info, version.major, version.minor, version.patch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowSignals::automation_view), self);
    }

    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<AppWindow*>(self)->view_;
    }

    // The second line of the probe: the first frame of the main screens, watched for from the
    // moment the page's document exists.
    static void page_committed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        // load-changed fires for every load stage; only the first commit counts, and the handler
        // disconnects itself so the probe script starts once.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&WindowSignals::page_committed), self);
        // The script resolves on the animation frame after an element with a data-view attribute
        // appears; main_view_shown gets `self` back.
        webkit_web_view_call_async_javascript_function(view, kMainViewProbe.data(),
                                                       static_cast<gssize>(kMainViewProbe.size()), nullptr, nullptr,
                                                       nullptr, nullptr, &WindowSignals::main_view_shown, self);
    }

    // A null result means the call failed, and no second line is written. The first render writes
    // line one with trunc; whichever of the two events comes second appends line two, so the file
    // always reads first render, then main view.
    static void main_view_shown(GObject* view, GAsyncResult* result, gpointer self) {
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value == nullptr) return;
        g_object_unref(value);
        auto* window = static_cast<AppWindow*>(self);
        // A first render not yet reported arrives just behind: both go down in order.
        window->main_view_seen_ = true;
        if (window->first_render_reported_) window->write_probe_line(std::ios::app);
    }

};

// Only stores its arguments; nothing is built until open().
AppWindow::AppWindow(GtkShell& shell, PageChannel& channel, fs::path data_dir, WindowOptions options)
    : shell_(shell), channel_(channel), data_dir_(std::move(data_dir)), options_(std::move(options)) {}

// Order matters: the context (scheme, security, downloads, automation) exists before the view,
// which takes it at construction, and the bridge script is registered before the view loads. The
// only return is success; a failed playback start is printed, not returned.
std::expected<void, std::string> AppWindow::open() {
    const fs::path& data_dir = data_dir_;
    // Playback is an extra of the meeting page; the window opens without it.
    if (auto started = playback_.start(data_dir / kRecordingsFolder); !started) {
        g_printerr("%s\n", started.error().c_str());
    }

    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", (data_dir / kWebViewDataFolder).c_str(), "base-cache-directory",
        (data_dir / kWebViewCacheFolder).c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // One page, no browsing: the smallest caches serve it.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme is registered before any load; marking it secure and CORS-enabled lets the page
    // run as a secure context and fetch from its own origin.
    webkit_web_context_register_uri_scheme(context_, std::string(kAppConfig.scheme).c_str(),
                                           &WindowSignals::serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppConfig.scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppConfig.scheme).c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(&WindowSignals::download_started), this);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&WindowSignals::automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detailed signal name must match the handler name registered next, so only messages on
    // this channel reach script_message.
    g_signal_connect(content, (std::string("script-message-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(&WindowSignals::script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kBridgeChannel);
    // Built after playback_.start because the bridge carries the playback server's base URL.
    const std::string bridge = bridge_script(playback_.base_url());
    // Injected into the top frame at document start, so the bridge exists before the page's own
    // scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One light page: drawing it on the CPU saves the compositor's ~100 MB in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // "is-controlled-by-automation" can only be set at construction. The view keeps its own
    // references to content and settings, so the local ones are dropped.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowSignals::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WindowSignals::refuse_new_window), this);
    g_signal_connect(view_, "close", G_CALLBACK(&WindowSignals::page_closed), this);
    if (options_.first_render_probe) {
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowSignals::page_committed), this);
    }
    // The channel is attached before the start URL loads, so it is in place for the page's first
    // messages.
    channel_.attach(view_);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), window_title().c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(kAppConfig.window.width),
                                static_cast<int>(kAppConfig.window.height));
    GdkGeometry limits{};
    limits.min_width = static_cast<int>(kAppConfig.window.min_width);
    limits.min_height = static_cast<int>(kAppConfig.window.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    // The icon is 8-bit RGBA, square, four bytes per pixel in each row.
    const auto icon = default_window_icon();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                                 kWindowIconSide, kWindowIconSide * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowSignals::delete_window), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // Loading starts now, but the window stays hidden until attach().
    webkit_web_view_load_uri(view_, std::string(kStartUrl).c_str());
    return {};
}

// state_ is set before the replay so replayed messages run rather than queue again; std::exchange
// empties the queue first.
void AppWindow::attach(AppState& state) {
    state_ = &state;
    for (const auto& text : std::exchange(early_messages_, {})) handle_page_message(text);
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Before attach the raw text is queued. Afterwards, messages that are not objects with a string
// "kind", or nested too deep outside the arguments, are dropped without answer; "rendered" needs
// no id, and any other kind with an id but not "invoke" or "dialog" is dropped too.
void AppWindow::handle_page_message(const std::string& text) {
    if (state_ == nullptr) {
        early_messages_.push_back(text);
        return;
    }
    CommandMessage bounded = parse_command_message(text);
    json& message = bounded.value;
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) return;
    if (bounded.too_deep_elsewhere) return;
    const auto& kind = message["kind"].get_ref<const std::string&>();
    if (kind == "rendered") {
        report_first_render();
        return;
    }
    // Without an integer id no answer could be addressed, so the message goes unanswered.
    if (!message.contains("id") || !message["id"].is_number_integer()) return;
    const long long id = message["id"].get<long long>();
    if (kind == "invoke") {
        if (!message.contains("cmd") || !message["cmd"].is_string()) {
            channel_.post(answer_message(id, std::unexpected(std::string("A command name must be text."))));
            return;
        }
        // Arguments nested too deep get an error answer naming the command instead of running it.
        if (bounded.too_deep_argument) {
            channel_.post(answer_message(
                id, std::unexpected(too_deep_text(*bounded.too_deep_argument, message["cmd"].get<std::string>()))));
            return;
        }
        // Missing arguments become an empty object; present ones are moved out of the message, not
        // copied.
        json args = message.contains("args") ? std::move(message["args"]) : json::object();
        run_command(id, message["cmd"].get<std::string>(), std::move(args));
        return;
    }
    if (kind == "dialog") {
        open_file_dialog(id, message.contains("options") ? message["options"] : json::object());
    }
}

// The thread captures `this` and reads state_, so the window and state must outlive every running
// command. Partial results go out through `pieces` under the same id before the final answer; any
// exception becomes kCommandCrashed, and a handler that returns nothing becomes the
// unknown-command error.
void AppWindow::run_command(long long id, std::string name, json args) {
    // Commands hold their thread for as long as they take (a download, a recording exchange);
    // the window never waits for one.
    auto body = [this, id, name, args = std::move(args)] {
        AnswerText answer;
        const ArrayPieces pieces = [&](std::string&& part) { channel_.post(answer_part_message(id, std::move(part))); };
        try {
            auto handled = invoke_handler_text(*state_, name, args, &pieces);
            answer = handled ? std::move(*handled) : AnswerText(std::unexpect, unknown_command_text(name));
        } catch (...) {
            answer = AnswerText(std::unexpect, kCommandCrashed);
        }
        channel_.post(answer_text_message(id, std::move(answer)));
    };
    // When no thread can be started the page is answered at once, on the main thread.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::exception& error) {
        channel_.post(answer_message(id, std::unexpected(std::string(kNoThread) + error.what())));
    }
}

// Options come from the page: "directory" picks folders instead of files, "multiple" allows
// several, "title" defaults to "Open", and only local files can be chosen.
void AppWindow::open_file_dialog(long long id, const json& options) {
    const bool directory = bool_option(options, "directory");
    const bool multiple = bool_option(options, "multiple");
    const std::string title = text_option(options, "title", "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Filter entries without an "extensions" array are skipped, and non-string extensions or ones
    // any_case_pattern refuses add no pattern; a filter left with no patterns is still added.
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
        for (const auto& entry : options["filters"]) {
            if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_option(entry, "name", "Files").c_str());
            for (const auto& extension : entry["extensions"]) {
                if (!extension.is_string()) continue;
                if (auto pattern = any_case_pattern(extension.get<std::string>())) {
                    gtk_file_filter_add_pattern(filter, pattern->c_str());
                }
            }
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    // The request is freed by the connection's destroy notify, not by file_dialog_response.
    auto* request = new WindowSignals::DialogRequest{this, id, multiple};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&WindowSignals::file_dialog_response), request,
        [](gpointer data, GClosure*) { delete static_cast<WindowSignals::DialogRequest*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Writes once and only with a probe file: trunc starts the file fresh, and if the main view was
// already seen its line is appended right away.
void AppWindow::report_first_render() {
    if (first_render_reported_ || !options_.first_render_probe) return;
    first_render_reported_ = true;
    write_probe_line(std::ios::trunc);
    if (main_view_seen_) write_probe_line(std::ios::app);
}

// Wall-clock milliseconds since the epoch; the file is reopened for each line, and one that cannot
// be opened just gets no line.
void AppWindow::write_probe_line(std::ios::openmode mode) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::ofstream probe(*options_.first_render_probe, mode);
    probe << now << "\n";
}

// closing_ makes repeat calls (close button, page close) do nothing. Before attach there is no
// core to stop, so leaving the main loop ends the program.
void AppWindow::request_close() {
    if (closing_) return;
    closing_ = true;
    if (state_ == nullptr) {
        // Set-up has not finished: the program ends when the main loop returns.
        gtk_main_quit();
        return;
    }
    // A recording still runs: the window stays while it is stopped and stored, the page
    // receiving its events; otherwise it goes at once.
    if (!state_->recorder_activity->recording()) gtk_widget_hide(window_);
    // The exit step waits for the recorder: off the main thread, which keeps drawing meanwhile.
    try {
        // Captures the state pointer rather than the window; if no thread can start, end_program
        // runs on the main thread and drawing waits for it.
        std::thread([state = state_] { end_program(state, ProgramEnding{}); }).detach();
    } catch (const std::exception&) {
        end_program(state_, ProgramEnding{});
    }
}

// False while closing; before open() there is no window to raise, yet true is returned.
bool AppWindow::present() {
    if (closing_) return false;
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    return true;
}

}  // namespace pallorin
