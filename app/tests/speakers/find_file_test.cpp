// find_file over small folder trees made at test time: a folder's files tried before any of its
// subfolders, the name ignoring ASCII letter case, and the depth.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "speaker_fixture.hpp"
#include "whisper/speakers.hpp"

namespace pallorin {
namespace {

using speaker_test::write_file;

constexpr int kCrowdingSubfolders = 12;
constexpr unsigned kLetterCaseVariants = 1u << 9;  // the letters of "model.onnx"

struct FindCase {
    const char* name;
    std::vector<std::string> files;  // relative paths made as files
    std::string wanted;
    unsigned depth;
    std::optional<std::string> want;  // relative path of the answer
};

// Names the case in test listings.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// Gives `folder` subfolders that each hold a model.onnx, and a file of its own of that name in
// a letter case that the folder lists after one of them: a search that entered subfolders as it
// met them would find theirs first. Answers the folder's own file; nothing when no letter case
// is listed so.
std::optional<std::filesystem::path> crowd(const std::filesystem::path& folder) {
    for (int i = 0; i < kCrowdingSubfolders; ++i) {
        const auto sub = folder / ("sub" + std::to_string(i));
        std::filesystem::create_directories(sub);
        write_file(sub / "model.onnx", "sub");
    }
    for (unsigned variant = 0; variant < kLetterCaseVariants; ++variant) {
        std::string name = "model.onnx";
        unsigned bit = 0;
        for (char& c : name) {
            if (c != '.' && (variant >> bit++) & 1u) c = static_cast<char>(c - 'a' + 'A');
        }
        write_file(folder / name, "own");
        if (std::filesystem::directory_iterator(folder)->is_directory()) return folder / name;
        std::filesystem::remove(folder / name);
    }
    return std::nullopt;
}

TEST(FindFileOrderTest, AFoldersFilesComeBeforeItsSubfolders) {
    TempDir dir;
    const auto top = dir.path() / "top";
    const auto own = crowd(top);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(find_file(top, "model.onnx", 5), *own);

    // The same inside a subfolder.
    const auto above = dir.path() / "above";
    const auto inner = crowd(above / "level");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(find_file(above, "model.onnx", 5), *inner);
}

class FindFileTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindFileTest, FindsTheFirstMatchWithinTheDepth) {
    const auto& c = GetParam();
    TempDir dir;
    const auto root = dir.path() / "unpacked";
    std::filesystem::create_directories(root);
    for (const auto& file : c.files) {
        std::filesystem::create_directories((root / file).parent_path());
        write_file(root / file, file);
    }

    auto found = find_file(root, c.wanted, c.depth);

    ASSERT_EQ(found.has_value(), c.want.has_value()) << (found ? found->string() : "nothing");
    if (c.want) EXPECT_EQ(*found, root / *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FindFileTest,
    ::testing::Values(
        FindCase{"ThreeFoldersDownIgnoringCase", {"a/b/c/Model.ONNX"}, "model.onnx", 5, "a/b/c/Model.ONNX"},
        FindCase{"FourFoldersDown", {"a/b/c/d/model.onnx"}, "model.onnx", 5, "a/b/c/d/model.onnx"},
        FindCase{"FiveFoldersDownIsTooDeep", {"a/b/c/d/e/model.onnx"}, "model.onnx", 5, std::nullopt},
        FindCase{"DepthZeroFindsNothing", {"model.onnx"}, "model.onnx", 0, std::nullopt},
        FindCase{"OnlyAsciiLettersIgnoreCase", {"MODÉL.onnx"}, "modél.onnx", 5, std::nullopt},
        FindCase{"AFolderOfThatNameIsNoFile", {"model.onnx/readme.txt"}, "model.onnx", 5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pallorin
