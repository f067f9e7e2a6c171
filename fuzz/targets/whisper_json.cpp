// whisper-cli's JSON file and its progress lines on standard error, as a broken or hostile
// whisper-cli (or its model) could write them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "whisper/whisper_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pallorin::parse_percent(text);
    const auto document = pallorin::read_whisper_document(pallorin::lenient_json_text(std::string(text)));
    if (document) (void)pallorin::detected_language(*document);
    return 0;
}
