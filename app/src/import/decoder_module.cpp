// The built-in decoders as the rest of the program sees them: the module that holds FFmpeg's
// libraries is loaded on the first call that needs it and stays loaded. A module that cannot be
// loaded is tried again at the next call, so putting it in place mends a running program.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "common/os_error.hpp"
#include "import/builtin_decoder.hpp"

namespace pallorin {
namespace {

// Beside the program's resources: <program folder>/../lib/pallorin.
constexpr const char* kModuleFolder = "../lib/pallorin";
constexpr const char* kUnknownCause = "unknown error";

std::string load_failure(const std::filesystem::path& module, std::string_view cause) {
    return std::string(kDecodersNotLoaded) + module.string() + "): " + std::string(cause);
}

std::string dl_cause() {
    const char* text = dlerror();
    return text != nullptr ? text : kUnknownCause;
}

std::expected<const BuiltinDecoderEntry*, std::string> load_module() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(load_failure(std::filesystem::path(kModuleFolder) / kDecoderModule,
                                            os_error_text(error.value())));
    }
    const auto module = (program.parent_path() / kModuleFolder / kDecoderModule).lexically_normal();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(load_failure(module, dl_cause()));
    using EntryFunction = const BuiltinDecoderEntry* (*)();
    auto entry = reinterpret_cast<EntryFunction>(dlsym(handle, kDecoderEntryName));
    const BuiltinDecoderEntry* decoders = entry != nullptr ? entry() : nullptr;
    if (decoders == nullptr) {
        std::string cause = entry != nullptr ? std::string(kUnknownCause) : dl_cause();
        dlclose(handle);
        return std::unexpected(load_failure(module, cause));
    }
    return decoders;
}

// Imports run on threads of their own: one loads while the others wait and then take its result.
std::expected<const BuiltinDecoderEntry*, std::string> decoder_module() {
    static std::atomic<const BuiltinDecoderEntry*> loaded{nullptr};
    static std::mutex loading;
    if (const auto* module = loaded.load(std::memory_order_acquire)) return module;
    std::lock_guard one_load(loading);
    if (const auto* module = loaded.load(std::memory_order_acquire)) return module;
    auto module = load_module();
    if (module) loaded.store(*module, std::memory_order_release);
    return module;
}

}  // namespace

std::expected<std::uint64_t, DecodeError> decode_to_wav(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination) {
    auto module = decoder_module();
    // Not about the file: FFmpeg's note would point the wrong way.
    if (!module) return std::unexpected(DecodeError{module.error(), false});
    return (*module)->decode_to_wav(source, destination);
}

std::optional<AudioProbe> probe_audio(const std::filesystem::path& source) {
    auto module = decoder_module();
    if (!module) return std::nullopt;
    return (*module)->probe_audio(source);
}

}  // namespace pallorin
