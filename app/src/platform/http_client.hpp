#pragma once
// The blocking HTTP client over libcurl. One client owns one easy handle; its only settings are a
// whole-request time-out, whether redirects are followed (at most 10) and, when asked, a
// User-Agent. Only http and https are spoken. Bodies are never held: they reach the caller piece
// by piece.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pallorin {

// libcurl's global set-up. Call it from main before the first thread starts; every client also
// calls it, so a program that forgets still works as long as its first client is made early.
void http_global_init();

// Whether a 3xx answer with a Location is followed or is itself the final answer.
enum class Redirects {
    Follow,  // downloads: a file may move to a mirror
    Stop,    // the local engine: a request body (a whole transcript) never goes anywhere else
};

// The final response's status line and announced length (1xx answers, and redirects that are
// followed, are passed by).
struct HttpHead {
    long status = 0;
    // Content-Length as announced; nothing when absent, unreadable or the body is chunked.
    std::optional<std::uint64_t> content_length;
};

enum class HttpFailure {
    NoResponse,  // not sent, no connection, TLS failure, time-out before the final response's head
    Body,        // the final response began but its body could not be read to its end
    Stopped,     // one of the caller's callbacks asked to stop; the text is its own
};

struct HttpError {
    HttpFailure kind;
    std::string text;
};

class HttpClient {
public:
    // Runs once, when the final response's head is complete and before any of its body. An
    // error stops the request and becomes its result.
    using HeadFn = std::function<std::expected<void, std::string>(const HttpHead&)>;
    // Runs for every piece of the body, in order; an error stops the request likewise.
    using BodyFn = std::function<std::expected<void, std::string>(std::span<const char>)>;

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    void set_user_agent(std::string user_agent);

    // One GET. piece_bytes is the largest piece handed to on_body (libcurl's receive buffer).
    // An empty body calls on_head only. extra_headers are whole lines ("Accept: …") sent with
    // this request only.
    std::expected<HttpHead, HttpError> get(const std::string& url, std::size_t piece_bytes, const HeadFn& on_head,
                                           const BodyFn& on_body, const std::vector<std::string>& extra_headers = {});

    // One POST of a JSON body (Content-Type: application/json), its answer delivered like get's.
    std::expected<HttpHead, HttpError> post_json(const std::string& url, std::string_view json_body,
                                                 std::size_t piece_bytes, const HeadFn& on_head,
                                                 const BodyFn& on_body);

private:
    struct Handle;
    std::expected<HttpHead, HttpError> perform(const std::string& url, std::size_t piece_bytes, const HeadFn& on_head,
                                               const BodyFn& on_body);
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;

    friend std::expected<HttpClient, std::string> http_client(std::uint64_t timeout_seconds, Redirects redirects);
};

// A client whose whole request (connection, head and body together) ends after the given time.
// The error is libcurl's own description.
std::expected<HttpClient, std::string> http_client(std::uint64_t timeout_seconds,
                                                   Redirects redirects = Redirects::Follow);

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(long status);

}  // namespace pallorin
