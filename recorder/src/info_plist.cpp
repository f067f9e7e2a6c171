/*
 * Embeds the property list text as a constant array in the ELF section ".info_plist" and hands the
 * same bytes back as a string view. The literal is copied at compile time into an array one byte
 * shorter, so the section holds only the text, with no trailing zero.
 */
#include "info_plist.hpp"

#include <cstddef>

namespace pallorin {
namespace {

constexpr char kInfoPlistWithZero[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>CFBundleIdentifier</key>\n"
    "  <string>com.pallorin.app</string>\n"
    "  <key>CFBundleName</key>\n"
    "  <string>Pallorin</string>\n"
    "  <key>CFBundleDisplayName</key>\n"
    "  <string>Pallorin</string>\n"
    "  <key>NSMicrophoneUsageDescription</key>\n"
    "  <string>Pallorin records the microphone so it can transcribe the meeting on this Mac.</string>\n"
    "  <key>NSAudioCaptureUsageDescription</key>\n"
    "  <string>Pallorin captures system audio so it can transcribe the call playing on this Mac.</string>\n"
    "  <key>NSScreenCaptureUsageDescription</key>\n"
    "  <string>Pallorin captures system audio from calls and playback on this Mac. It does not save the screen.</string>\n"
    "</dict>\n"
    "</plist>\n";

// sizeof counts the literal's terminating zero, so subtracting one gives the text's length.
constexpr std::size_t kInfoPlistBytes = sizeof(kInfoPlistWithZero) - 1;

// The section holds the text without the zero that a C++ string literal ends with.
constexpr std::array<char, kInfoPlistBytes> without_terminator() {
    std::array<char, kInfoPlistBytes> bytes{};
    for (std::size_t i = 0; i < kInfoPlistBytes; ++i) bytes[i] = kInfoPlistWithZero[i];
    return bytes;
}

}  // namespace
}  // namespace pallorin

// gnu::used keeps the array in the program although no code reads it, and extern "C" gives it the
// unmangled name that kInfoPlistSymbol holds.
extern "C" [[gnu::used, gnu::section(".info_plist")]] const std::array<char, pallorin::kInfoPlistBytes> INFO_PLIST =
    pallorin::without_terminator();

namespace pallorin {

// The view's length comes from the array's size rather than a search for a zero, since the array
// holds none.
std::string_view info_plist_text() { return std::string_view(INFO_PLIST.data(), INFO_PLIST.size()); }

}  // namespace pallorin
