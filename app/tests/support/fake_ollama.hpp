#pragma once
// A stand-in for the local Ollama engine, for tests and benchmarks: an HTTP server on 127.0.0.1
// at a port the system picks, serving /api/version, /api/tags, /api/pull and /api/generate.
//
// Each path answers from its own queue of scripted answers; when a path's queue is empty it uses
// that path's standing answer (by default: version "0.0.0-fake", an empty model list, a pull
// that ends with "success", and a generation of "Notes." followed by "done": true). Every
// request is recorded with its method, path and body, in arrival order.
//
// A scripted answer is a status, a content type and a list of pieces. A piece is sent as one
// chunk of a chunked body after its pause; pauses end early when the server stops, so a test
// that leaves a long pause behind never waits for it. An answer may also break off after its
// pieces (the connection closes without the body's end), as a crashed engine would.
//
//   FakeOllama engine;
//   engine.queue("/api/generate", FakeOllama::generation({"Hello", " world"}));
//   env_set("PALLORIN_OLLAMA_URL", engine.base_url());
//   ... run the code under test ...
//   EXPECT_EQ(engine.requests("/api/generate").at(0).body, R"({"model":...})");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace pallorin::testing {

class FakeOllama {
public:
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause_before{0};
    };

    struct Answer {
        int status = 200;
        std::string content_type = "application/x-ndjson";
        // Extra header lines, such as a redirect's Location.
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<Piece> pieces;
        // Close the connection after the pieces without ending the chunked body.
        bool break_off = false;
        // Runs right after piece i has been handed to the connection (for timing in benchmarks).
        std::function<void(std::size_t index)> on_piece_sent;
    };

    struct Request {
        std::string method;
        std::string path;
        std::string body;
        std::string content_type;
    };

    // --- Building answers. ---

    // One line of a generation stream: {"done":false,"model":"fake","response":text}.
    static std::string token_line(std::string_view text, bool done = false) {
        nlohmann::json line = {{"done", done}, {"model", "fake"}, {"response", text}};
        return line.dump() + "\n";
    }

    // Every line given (each gets its "\n"), one piece per line, `pace` before each.
    static Answer lines(const std::vector<std::string>& lines, std::chrono::milliseconds pace = {}) {
        Answer answer;
        for (const auto& line : lines) answer.pieces.push_back({line + "\n", pace});
        return answer;
    }

    // One token line per text, then the closing line with "done": true and an empty response.
    static Answer generation(const std::vector<std::string>& tokens, std::chrono::milliseconds pace = {}) {
        Answer answer;
        for (const auto& token : tokens) answer.pieces.push_back({token_line(token), pace});
        answer.pieces.push_back({token_line("", true), pace});
        return answer;
    }

    // A whole body at once (not chunked when it is the only piece and has no pause).
    static Answer fixed(int status, std::string body, std::string content_type = "application/json") {
        Answer answer;
        answer.status = status;
        answer.content_type = std::move(content_type);
        answer.pieces.push_back({std::move(body), {}});
        return answer;
    }

    // A pull stream: the given (completed, total) steps, then {"status":"success"} when `success`.
    static Answer pull(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& steps, bool success = true) {
        std::vector<std::string> out;
        for (auto [completed, total] : steps)
            out.push_back(nlohmann::json{{"completed", completed}, {"status", "pulling"}, {"total", total}}.dump());
        if (success) out.push_back(R"({"status":"success"})");
        return lines(out);
    }

    // --- The server. ---

    FakeOllama() : shared_(std::make_shared<Shared>()) {
        defaults_["/api/version"] = fixed(200, R"({"version":"0.0.0-fake"})");
        defaults_["/api/tags"] = fixed(200, R"({"models":[]})");
        defaults_["/api/pull"] = pull({{0, 100}, {100, 100}});
        defaults_["/api/generate"] = generation({"Notes."});

        server_.Get("/api/version", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
        server_.Get("/api/tags", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
        server_.Post("/api/pull", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
        server_.Post("/api/generate", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server whose loop has not begun, so the destructor would wait
        // for ever on a server that was never asked anything.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeOllama() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    FakeOllama(const FakeOllama&) = delete;
    FakeOllama& operator=(const FakeOllama&) = delete;

    // "http://127.0.0.1:<port>", the value for PALLORIN_OLLAMA_URL.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // The next request to `path` gets this answer (answers queue up in order).
    void queue(const std::string& path, Answer answer) {
        std::lock_guard lock(shared_->mutex);
        queued_[path].push_back(std::move(answer));
    }
    // Every request to `path` with nothing queued gets this answer.
    void set_default(const std::string& path, Answer answer) {
        std::lock_guard lock(shared_->mutex);
        defaults_[path] = std::move(answer);
    }

    // The requests to one path (every path when empty), in arrival order.
    std::vector<Request> requests(std::string_view path = {}) const {
        std::lock_guard lock(shared_->mutex);
        std::vector<Request> out;
        for (const auto& request : requests_)
            if (path.empty() || request.path == path) out.push_back(request);
        return out;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
    };

    void serve(const httplib::Request& request, httplib::Response& response) {
        Answer answer;
        {
            std::lock_guard lock(shared_->mutex);
            requests_.push_back({request.method, request.path, request.body, request.get_header_value("Content-Type")});
            auto& queue = queued_[request.path];
            if (queue.empty()) {
                answer = defaults_[request.path];
            } else {
                answer = std::move(queue.front());
                queue.erase(queue.begin());
            }
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        bool streamed = answer.break_off || answer.pieces.size() != 1 || answer.pieces[0].pause_before.count() > 0 ||
                        answer.on_piece_sent;
        if (!streamed) {
            response.set_content(answer.pieces.empty() ? std::string() : answer.pieces[0].bytes, answer.content_type);
            return;
        }
        auto script = std::make_shared<Answer>(std::move(answer));
        auto shared = shared_;
        response.set_chunked_content_provider(
            script->content_type, [script, shared, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                if (next == script->pieces.size()) {
                    if (script->break_off) return false;
                    sink.done();
                    return true;
                }
                const Piece& piece = script->pieces[next];
                if (piece.pause_before.count() > 0) {
                    std::unique_lock lock(shared->mutex);
                    if (shared->wake.wait_for(lock, piece.pause_before, [&] { return shared->stopping; })) return false;
                }
                // An empty chunk would end the body.
                if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
                if (script->on_piece_sent) script->on_piece_sent(next);
                ++next;
                return true;
            });
    }

    std::shared_ptr<Shared> shared_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::map<std::string, std::vector<Answer>, std::less<>> queued_;
    std::map<std::string, Answer, std::less<>> defaults_;
    std::vector<Request> requests_;
};

}  // namespace pallorin::testing
