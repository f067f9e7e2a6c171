#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "test_support.hpp"

namespace pallorin {
namespace {

using namespace testing_support;

struct Read {
    LineReader::Status status;
    std::string line;
};

// Every result of reading these bytes, up to and including the end.
std::vector<Read> read_all(const std::string& bytes) {
    TempFolder folder;
    const fs::path path = folder / "input";
    std::ofstream(path, std::ios::binary) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    LineReader reader(fd);
    std::vector<Read> reads;
    while (true) {
        auto result = reader.next();
        reads.push_back({result.status, result.line});
        if (result.status != LineReader::Status::Line && result.status != LineReader::Status::TooLong) break;
    }
    ::close(fd);
    return reads;
}

constexpr auto kLine = LineReader::Status::Line;
constexpr auto kEnd = LineReader::Status::End;

TEST(LineReader, LinesAcrossTheBufferBorder) {
    // A line end, a "\r\n" pair and a three-byte character placed on the 8192-byte borders.
    const std::string filler(8190, 'a');
    const std::string euro = "\xE2\x82\xAC";
    const std::string bytes = filler + "\r\n" + std::string(8190, 'b') + euro + "x\n" + "last\r";
    const auto reads = read_all(bytes);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].status, kLine);
    EXPECT_EQ(reads[0].line, filler);
    EXPECT_EQ(reads[1].status, kLine);
    EXPECT_EQ(reads[1].line, std::string(8190, 'b') + euro + "x");
    EXPECT_EQ(reads[2].status, kLine);
    EXPECT_EQ(reads[2].line, "last\r");  // a final line without "\n" keeps its "\r"
    EXPECT_EQ(reads[3].status, kEnd);
}

TEST(LineReader, OnlyOneFinalLineEndIsRemoved) {
    const auto reads = read_all("a\r\r\n\n\r\n");
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].line, "a\r");
    EXPECT_EQ(reads[1].line, "");
    EXPECT_EQ(reads[2].line, "");
    EXPECT_EQ(reads[3].status, kEnd);
}

TEST(LineReader, IllFormedUtf8AndOverlongLines) {
    auto reads = read_all("ok\n\xE2\x82\n");  // a character cut short by the line end
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].line, "ok");
    EXPECT_EQ(reads[1].status, LineReader::Status::InvalidUtf8);

    reads = read_all(std::string(LineReader::kMaxLineBytes + 1, ' ') + "\nnext\n");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].status, LineReader::Status::TooLong);
    EXPECT_EQ(reads[1].line, "next");
    EXPECT_EQ(reads[2].status, kEnd);

    reads = read_all(std::string(LineReader::kMaxLineBytes - 1, ' ') + "\n");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].status, kLine);  // exactly at the limit, its line end included
}

}  // namespace
}  // namespace pallorin
