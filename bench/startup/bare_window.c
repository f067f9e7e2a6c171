/* The reference for the start-up benchmark: the least a GTK 3 window with one WebKitGTK 4.1 view
 * can do. Same engine settings as pallorin's window (its own data folders, document-viewer cache
 * model, no hardware acceleration), a small static page from a URI scheme of its own, and the
 * same first-render probe: once the page's root element has content and the next frame is
 * drawn, the page posts a message and the time (milliseconds since the Unix epoch) is written
 * to the file named by PALLORIN_FIRST_RENDER_PROBE. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bare</title>"
    "<style>body{margin:0;background:#0b0e13;color:#f4f6f8;font-family:sans-serif}</style></head>"
    "<body><div id=\"root\"><main><h1>Bare window</h1><p>A small static page.</p></main></div></body></html>";

/* The same watch as pallorin's bridge: content in #root, then one frame, then the message. */
static const char kProbeScript[] =
    "(() => {"
    "  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bare;"
    "  if (!channel) return;"
    "  const report = () => {"
    "    const root = document.getElementById('root');"
    "    if (!root || root.childElementCount === 0) return false;"
    "    requestAnimationFrame(() => channel.postMessage('rendered'));"
    "    return true;"
    "  };"
    "  const watch = () => {"
    "    if (report()) return;"
    "    const observer = new MutationObserver(() => { if (report()) observer.disconnect(); });"
    "    observer.observe(document.documentElement, { childList: true, subtree: true });"
    "  };"
    "  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, { once: true });"
    "  else watch();"
    "})();";

static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

static void rendered(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    static gboolean reported = FALSE;
    const char* probe = data;
    if (reported || probe == NULL) return;
    reported = TRUE;
    FILE* file = fopen(probe, "w");
    if (file == NULL) return;
    fprintf(file, "%lld\n", (long long)(g_get_real_time() / 1000));
    fclose(file);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* probe = getenv("PALLORIN_FIRST_RENDER_PROBE");
    const char* data_home = getenv("XDG_DATA_HOME");
    char* data_dir = g_build_filename(data_home != NULL ? data_home : g_get_tmp_dir(), "bare-window", "webview", NULL);
    char* cache_dir = g_build_filename(data_home != NULL ? data_home : g_get_tmp_dir(), "bare-window", "cache", NULL);

    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(rendered), (gpointer)probe);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    WebKitUserScript* script = webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, NULL));
    g_object_unref(content);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();

    g_free(data_dir);
    g_free(cache_dir);
    return 0;
}
