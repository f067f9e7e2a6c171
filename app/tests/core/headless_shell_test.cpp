/*
 * Checks how HeadlessShell frames its output: each answer and each event goes out as one whole
 * JSON line, and lines written from different threads never interleave. The first test collects
 * whole lines, and the second takes the raw byte sink to compare the exact text, escaping
 * included.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/json_text.hpp"
#include "harness/headless_shell.hpp"

namespace pallorin {
namespace {

using nlohmann::ordered_json;

TEST(HeadlessShell, LinesStayWholeWhileAnswersAndEventsCross) {
    std::vector<std::string> lines;
    HeadlessShell shell({"/data", "/bin", "/lib"}, HeadlessShell::line_collector([&](std::string line) {
                            lines.push_back(std::move(line));
                        }));
    // An answer several output pieces long, written while events keep coming.
    ordered_json big = ordered_json::array();
    // 3000 entries of 1000 characters each make every answer about 3 MB.
    for (int i = 0; i < 3000; ++i) big.push_back({{"i", i}, {"text", std::string(1000, 'a' + i % 26)}});
    std::thread answers([&] {
        for (int id = 0; id < 3; ++id) shell.write_answer(id, json_text(big));
    });
    std::thread events([&] {
        for (int i = 0; i < 2000; ++i) shell.emit("tick", ordered_json{{"n", i}});
    });
    answers.join();
    events.join();

    // Each of the 3 answers and 2000 events must arrive as its own line that parses by itself.
    ASSERT_EQ(lines.size(), 3u + 2000u);
    int next_tick = 0;
    int answers_seen = 0;
    for (const auto& line : lines) {
        auto value = ordered_json::parse(line);
        if (value.contains("event")) {
            // The ticks arrive in emit order, because one thread sent them all.
            EXPECT_EQ(value.dump(), "{\"event\":\"tick\",\"payload\":{\"n\":" + std::to_string(next_tick++) + "}}");
            continue;
        }
        EXPECT_EQ(value["id"], answers_seen++);
        EXPECT_EQ(value["ok"], true);
        EXPECT_EQ(value["value"], big);
    }
}

TEST(HeadlessShell, AnEventSentBeforeTheAnswerIsWrittenBeforeIt) {
    std::string output;
    HeadlessShell shell({"/data", "/bin", "/lib"}, [&](std::string_view bytes, bool) { output.append(bytes); });
    shell.emit_json("model-download", R"({"name":"small","pct":5,"done":false})");
    // An error text with quotes, a newline and an invalid byte is escaped into valid JSON. The id
    // may be a number or a string and is echoed as given.
    shell.write_answer(7, AnswerText(std::unexpect, std::string("Couldn't \"x\"\n\xff")));
    shell.write_answer("a", AnswerText("null"));
    EXPECT_EQ(output,
              "{\"event\":\"model-download\",\"payload\":{\"name\":\"small\",\"pct\":5,\"done\":false}}\n"
              "{\"id\":7,\"ok\":false,\"error\":\"Couldn't \\\"x\\\"\\n\xEF\xBF\xBD\"}\n"
              "{\"id\":\"a\",\"ok\":true,\"value\":null}\n");
}

}  // namespace
}  // namespace pallorin
