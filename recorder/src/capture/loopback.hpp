#pragma once
// System-audio loopback: a record stream on the default sink's monitor, mixed down to mono f32 at
// 48 kHz and handed to a plain callback. Three entry points of plain calling convention.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" {

// Receives 1 to 48000 mono frames at 48 kHz on the loopback's own thread, one call at a time;
// samples are valid only during the call.
typedef void (*pallorin_pcm_fn)(void* ctx, const float* samples, std::size_t frames);

// Nothing on this platform needs a run loop on the main thread: this waits for at most `seconds`
// and returns kPumpTimedOut. Kept so the recorder's main thread reads the same.
std::int32_t pallorin_pump_main(double seconds);

// Starts a capture and returns its handle, or NULL with an error code
// ("system_audio_permission", "system_audio_old_macos", "system_audio_no_display") or one line
// of the server's text in err_buf. Blocks until the start completes, failed, or the sound server
// stayed silent for the bounded wait.
void* pallorin_loopback_start(pallorin_pcm_fn pcm, void* ctx, char* err_buf, std::size_t err_len);

// Detaches the callback, stops the capture and releases the handle; NULL does nothing. After it
// returns pcm is never called again, so the caller may free what ctx points to.
void pallorin_loopback_stop(void* loopback);

}

namespace pallorin {

inline constexpr std::int32_t kPumpTimedOut = 3;
inline constexpr std::string_view kSystemAudioPermission = "system_audio_permission";
inline constexpr std::string_view kSystemAudioOldMacos = "system_audio_old_macos";
inline constexpr std::string_view kSystemAudioNoDisplay = "system_audio_no_display";

// The text a failed start leaves: a code for refused access or an unsupported server, else the
// server's description on one line ("Couldn't capture system audio." when it has none).
std::string capture_error_code(int pulse_error, std::string_view description);

// Writes text into a caller's buffer, zero-terminated, at most len - 1 bytes; nothing for a NULL
// buffer or a length of 0.
void write_error_buffer(char* buf, std::size_t len, std::string_view text);

}  // namespace pallorin
