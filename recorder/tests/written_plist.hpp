#pragma once
// The property list both programs must carry, written out here by hand: a test that compared
// the section with the constant that built it would pass whatever that constant said.

#include <string_view>

namespace pallorin::test_support {

inline constexpr std::string_view kWrittenInfoPlist =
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
    "  <string>Pallorin captures system audio from calls and playback on this Mac. It does not save the "
    "screen.</string>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace pallorin::test_support
