/*
 * Asks the sound server about its sources through a PulseConnection, holding the connection's lock
 * for each query. Each query passes a small struct as userdata, which the C callbacks fill and
 * then signal the connection; finish_locked is given the operation before the struct is read. The
 * default input takes two queries in order: the server info for the default source's name, then
 * that source by name. Failures become an empty optional or the layer's fixed error texts.
 */
#include "capture/audio_device.hpp"

#include "capture/pulse_connection.hpp"

namespace pallorin {
namespace {

// Fixed error texts of the layer; backend_error puts the server's failure text after the colon and
// space.
constexpr std::string_view kBackendError = "A backend-specific error has occurred: ";
constexpr std::string_view kStreamTypeUnsupported = "The requested stream type is not supported by the device.";

std::string backend_error(const PulseFailure& failure) { return std::string(kBackendError) + failure.text; }

// A null name or description from the server becomes an empty string; a source counts as a monitor
// when it names a sink.
AudioDevice device_from_info(const pa_source_info& info) {
    AudioDevice device;
    device.id = info.name ? info.name : "";
    device.name = info.description ? info.description : "";
    device.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    device.channels = info.sample_spec.channels;
    device.sample_rate = info.sample_spec.rate;
    return device;
}

struct SourceQuery {
    PulseConnection* connection;
    std::vector<AudioDevice> devices;
    bool failed = false;
};

// Called with eol 0 once per source, then once more with eol positive at the list's end or
// negative on error; only that last call signals, so the waiter sees the whole list.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol == 0 && info) query->devices.push_back(device_from_info(*info));
    if (eol != 0) query->connection->signal();
}

struct DefaultSourceName {
    PulseConnection* connection;
    std::optional<std::string> name;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<DefaultSourceName*>(userdata);
    // An absent or empty default name leaves name unset, and the signal comes either way so the
    // wait ends.
    if (info && info->default_source_name && *info->default_source_name) query->name = info->default_source_name;
    query->connection->signal();
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

std::optional<AudioDevice> default_input_device() {
    auto connection = PulseConnection::connect();
    if (!connection) return std::nullopt;
    PulseConnection& conn = **connection;
    PulseConnection::Lock lock(conn);

    DefaultSourceName server{&conn, std::nullopt};
    if (!conn.finish_locked(pa_context_get_server_info(conn.context(), on_server_info, &server))) return std::nullopt;
    // Without a default source name there is nothing to look up, so the second query is skipped.
    if (!server.name) return std::nullopt;

    SourceQuery query{&conn, {}, false};
    if (!conn.finish_locked(pa_context_get_source_info_by_name(conn.context(), server.name->c_str(), on_source_info, &query))) {
        return std::nullopt;
    }
    // An error callback or no entry at all means no default device.
    if (query.failed || query.devices.empty()) return std::nullopt;
    return query.devices.front();
}

std::expected<std::vector<AudioDevice>, std::string> list_audio_devices() {
    auto connection = PulseConnection::connect();
    if (!connection) return std::unexpected(backend_error(connection.error()));
    PulseConnection& conn = **connection;
    PulseConnection::Lock lock(conn);

    SourceQuery query{&conn, {}, false};
    pa_operation* listing = pa_context_get_source_info_list(conn.context(), on_source_info, &query);
    if (!listing) return std::unexpected(backend_error(conn.last_failure()));
    // A wait that does not finish is answered as the server's timeout error.
    if (!conn.finish_locked(listing)) return std::unexpected(backend_error(pulse_failure(PA_ERR_TIMEOUT)));
    if (query.failed) return std::unexpected(backend_error(conn.last_failure()));
    // Only listed devices get this flag; default_input_device leaves it false.
    for (AudioDevice& device : query.devices) device.found_by_scanning = true;
    return std::move(query.devices);
}

bool device_has_input(const AudioDevice& device) {
    return !device.is_monitor && device.channels > 0 && device.sample_rate > 0;
}

std::expected<DefaultInputConfig, std::string> default_input_config(const AudioDevice& device) {
    // With no channels or no rate there is no stream to open, so the unsupported-stream text is
    // answered.
    if (device.channels == 0 || device.sample_rate == 0) return std::unexpected(std::string(kStreamTypeUnsupported));
    DefaultInputConfig result;
    result.config.channels = device.channels;
    result.config.sample_rate = device.sample_rate;
    // The device's default buffer: one fragment of the length every capture stream asks for.
    result.config.buffer_frames = device.sample_rate / kFragmentsPerSecond;
    // The server converts whatever the device records into the format the stream asks for.
    result.format = SampleFormat::F32;
    return result;
}

}  // namespace pallorin
