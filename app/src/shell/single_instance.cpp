#include "shell/single_instance.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

#include <gio/gio.h>

#include "config/app_config.hpp"
#include "core/data_folder_lock.hpp"
#include "platform/env.hpp"

namespace pallorin {
namespace {

// The desktop's own activation interface: what a launcher would call as well.
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kObjectPath = "/com/pallorin/app";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
  </interface>
</node>)";
// The second start ends within a second in all.
constexpr int kCallTimeoutMs = 500;
// The answer of a program whose exit has begun, after the application's identifier.
constexpr const char* kEndingErrorSuffix = ".Error.Ending";
constexpr const char* kEndingMessage = "Pallorin is ending.";
constexpr std::size_t kFolderDigestChars = 16;

// The folder itself, however it was reached: a symbolic link to a folder, or `..` through one,
// must give the name the running program took, as the lock file there is the same one.
std::string folder_identity(const std::filesystem::path& data_dir) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(data_dir, error);
    if (error) return data_dir.lexically_normal().string();
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    if (error) return absolute.lexically_normal().string();
    return canonical.string();
}

// The application's identifier with a digest of the data folder: one name per folder.
std::string bus_name(const std::filesystem::path& data_dir) {
    const std::string folder = folder_identity(data_dir);
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
    std::string name = std::string(kAppConfig.identifier) + ".f" + std::string(digest, kFolderDigestChars);
    g_free(digest);
    return name;
}

// Only a bus the environment names: GLib would otherwise try to launch one for the display.
bool session_bus_known() {
    if (auto address = env_get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
    auto runtime = env_get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    struct stat info {};
    return ::stat((std::filesystem::path(*runtime) / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

struct Presentation {
    std::function<bool()> present;
    GDBusNodeInfo* node = nullptr;
};

void method_called(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer data) {
    // A program whose exit has begun has no window to bring forward: the caller hears so and
    // waits for the end, rather than ending as if a window had come.
    // A window that is already closing counts as ending too.
    const bool shown = !data_folder_ending_marked() &&
                       (g_strcmp0(method, "Activate") != 0 || static_cast<Presentation*>(data)->present());
    if (!shown) {
        const std::string error = std::string(kAppConfig.identifier) + kEndingErrorSuffix;
        g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), kEndingMessage);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable kVTable = {&method_called, nullptr, nullptr, {}};

void bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* presentation = static_cast<Presentation*>(data);
    g_dbus_connection_register_object(connection, kObjectPath, presentation->node->interfaces[0], &kVTable,
                                      presentation, nullptr, nullptr);
}

}  // namespace

bool present_running_window(const std::filesystem::path& data_dir) {
    if (!session_bus_known()) return false;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection == nullptr) return false;
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, bus_name(data_dir).c_str(), kObjectPath, kInterface, "Activate",
        g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        nullptr);
    g_object_unref(connection);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

void offer_window_presentation(const std::filesystem::path& data_dir, std::function<bool()> present) {
    if (!session_bus_known()) return;
    // Lives as long as the program.
    auto* presentation = new Presentation{std::move(present), g_dbus_node_info_new_for_xml(kIntrospection, nullptr)};
    if (presentation->node == nullptr) return;
    g_bus_own_name(G_BUS_TYPE_SESSION, bus_name(data_dir).c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                   &bus_acquired, nullptr, nullptr, presentation, nullptr);
}

}  // namespace pallorin
