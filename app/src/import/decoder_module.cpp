// The built-in decoders as the rest of the program sees them: the module that holds FFmpeg's
// libraries is loaded on the first call and stays loaded.
#include <dlfcn.h>

#include <system_error>

#include "import/builtin_decoder.hpp"

namespace pallorin {
namespace {

// Beside the program's resources: <program folder>/../lib/pallorin.
constexpr const char* kModuleFolder = "../lib/pallorin";

const BuiltinDecoderEntry* load_module() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return nullptr;
    const auto module = (program.parent_path() / kModuleFolder / kDecoderModule).lexically_normal();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    using EntryFunction = const BuiltinDecoderEntry* (*)();
    auto entry = reinterpret_cast<EntryFunction>(dlsym(handle, kDecoderEntryName));
    return entry != nullptr ? entry() : nullptr;
}

const BuiltinDecoderEntry* decoder_module() {
    static const BuiltinDecoderEntry* const module = load_module();
    return module;
}

}  // namespace

std::expected<std::uint64_t, DecodeError> decode_to_wav(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination) {
    const BuiltinDecoderEntry* module = decoder_module();
    if (module == nullptr) return std::unexpected(DecodeError{kCouldNotDecode, true});
    return module->decode_to_wav(source, destination);
}

std::optional<AudioProbe> probe_audio(const std::filesystem::path& source) {
    const BuiltinDecoderEntry* module = decoder_module();
    if (module == nullptr) return std::nullopt;
    return module->probe_audio(source);
}

}  // namespace pallorin
