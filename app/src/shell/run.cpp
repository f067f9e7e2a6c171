#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "commands/program_exit.hpp"
#include "config/app_config.hpp"
#include "core/data_folder_lock.hpp"
#include "core/setup.hpp"
#include "platform/env.hpp"
#include "shell/app_window.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_channel.hpp"
#include "shell/single_instance.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace pallorin {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;
constexpr const char* kRunFailed = "error while running Pallorin";
constexpr const char* kInspectorVariable = "WEBKIT_INSPECTOR_SERVER";
constexpr const char* kFirstRenderProbeVariable = "PALLORIN_FIRST_RENDER_PROBE";

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// The configuration is built on a thread of its own with a large stack, and waited for.
const AppConfig* build_config_on_large_stack() {
    struct Slot {
        const AppConfig* config = nullptr;
    } slot;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return nullptr;
    pthread_attr_setstacksize(&attributes, kConfigStackBytes);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            try {
                static_cast<Slot*>(data)->config = &build_app_context();
            } catch (...) {
            }
            return nullptr;
        },
        &slot);
    pthread_attr_destroy(&attributes);
    if (started != 0) return nullptr;
    pthread_join(thread, nullptr);
    return slot.config;
}

struct Program {
    std::unique_ptr<GtkShell> shell;
    PageChannel channel;
    std::unique_ptr<AppState> state;
    std::unique_ptr<AppWindow> window;
    WindowOptions options;
};

gboolean setup_when_ready(gpointer data) {
    auto* program = static_cast<Program*>(data);
    // The page starts loading first: the web engine starts its processes meanwhile.
    auto data_dir = program->shell->data_dir();
    if (!data_dir) fatal(std::string(kSetupFailedPrefix) + data_dir.error());
    program->window = std::make_unique<AppWindow>(*program->shell, program->channel, *data_dir, program->options);
    if (auto opened = program->window->open(); !opened) fatal(std::string(kRunFailed) + ": " + opened.error());
    auto state = setup_app(*program->shell);
    if (!state) fatal(std::string(kSetupFailedPrefix) + state.error());
    program->state = std::move(*state);
    program->window->attach(*program->state);
    return G_SOURCE_REMOVE;
}

// A session that ends (SIGTERM, SIGHUP) or Ctrl+C closes the window as the user would.
gboolean close_on_signal(gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (program->window) {
        program->window->request_close();
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
}

Program* running_program = nullptr;

[[noreturn]] void end_for_lost_display() {
    end_program(running_program != nullptr ? running_program->state.get() : nullptr, ProgramEnding{.status = 1});
}

// The display went away (the X session ended, the server died): the program ends as when its
// window closes. GDK's own handler ends the process on the spot, and Xlib ends it when a handler
// returns, so this one never returns. Xlib calls it on the main thread.
int end_on_lost_display(Display*) { end_for_lost_display(); }

// On Wayland the compositor is the display. GDK reports its loss with one of these messages,
// on the main thread, and then ends the process on the spot.
constexpr std::array<std::string_view, 3> kLostWaylandDisplay = {
    "Error reading events from display", "dispatching to Wayland display", "Error flushing display"};

std::string_view log_field(const GLogField* fields, gsize count, std::string_view key) {
    for (gsize i = 0; i < count; ++i) {
        if (key != fields[i].key || fields[i].value == nullptr) continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        return fields[i].length < 0 ? std::string_view(text) : std::string_view(text, fields[i].length);
    }
    return {};
}

// Every log line still goes out as before; GDK's word that the display is lost ends the program.
GLogWriterOutput end_on_lost_wayland_display(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const GLogWriterOutput written = g_log_writer_default(level, fields, count, nullptr);
    if ((level & G_LOG_LEVEL_MESSAGE) == 0 || log_field(fields, count, "GLIB_DOMAIN") != "Gdk") return written;
    const std::string_view message = log_field(fields, count, "MESSAGE");
    for (auto fragment : kLostWaylandDisplay) {
        if (message.find(fragment) != std::string_view::npos) end_for_lost_display();
    }
    return written;
}

// One program per data folder. A second start brings the running window forward where the
// session bus allows it, else says why; either way it ends here, having touched nothing. Beside a
// program that is ending it waits longer than that program's exit can take, and then starts, or
// says the program is still ending: it never ends as if a window had come forward.
void hold_data_folder(const std::filesystem::path& data_dir) {
    auto claimed = claim_data_folder(data_dir);
    if (claimed) return;
    if (claimed.error() == FolderTaken::running) {
        if (present_running_window(data_dir)) std::_Exit(EXIT_SUCCESS);
        // A program whose exit began meanwhile refuses to come forward, or is too busy ending to
        // answer: its end is waited for as any other. One that runs without a bus still runs.
        claimed = claim_data_folder(data_dir);
        if (claimed) return;
    }
    fatal(data_folder_taken_text(data_dir, claimed.error()));
}

}  // namespace

void run() {
    // A write to a closed pipe must fail with an error, never end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (build_config_on_large_stack() == nullptr) fatal(std::string(kRunFailed) + ": the configuration could not be built");

    const AppConfig& config = kAppConfig;
    g_set_prgname(std::string(config.package_name).c_str());
    g_set_application_name(std::string(config.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) fatal(std::string(kRunFailed) + ": cannot open the display");
    gdk_set_program_class(std::string(config.program_class).c_str());

    static Program program;
    running_program = &program;
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        XSetIOErrorHandler(&end_on_lost_display);
    } else {
        g_log_set_writer_func(&end_on_lost_wayland_display, nullptr, nullptr);
    }
    auto folders = GtkShell::folders_from_environment();
    if (!folders) fatal(std::string(kSetupFailedPrefix) + folders.error());
    hold_data_folder(folders->data_dir);
    offer_window_presentation(folders->data_dir, [] {
        // Before set-up ends its window is on its way; once it closes there is none.
        return !running_program->window || running_program->window->present();
    });
    program.shell = std::make_unique<GtkShell>(std::move(*folders), program.channel);
    program.options.automation = env_get(kInspectorVariable).has_value();
    if (auto probe = env_get(kFirstRenderProbeVariable); probe && !probe->empty()) {
        program.options.first_render_probe = *probe;
    }

    g_idle_add(&setup_when_ready, &program);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, &close_on_signal, &program);
    // Returns only when the program ends before its set-up finished; a set-up window ends
    // the program itself.
    gtk_main();
    end_program(program.state.get(), ProgramEnding{});
}

}  // namespace pallorin
