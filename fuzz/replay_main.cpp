// Runs a fuzz target over files, as libFuzzer would replay them, for builds without libFuzzer:
// every argument is a file or a folder of files (searched one level deep). A finding ends the
// program through the sanitizers; a clean run prints how many inputs it replayed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& file, std::size_t& count) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so a read past its end is seen by the sanitizer.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++count;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
                if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
                    replay(entry.path(), count);
                }
            }
        } else if (std::filesystem::is_regular_file(path, error)) {
            replay(path, count);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
