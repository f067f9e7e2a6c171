/*
 * Runs one libcurl transfer at a time on a client's easy handle. http_client configures the handle
 * once; get and post_json set per-request options and call perform, which points libcurl's header
 * and write callbacks at an Exchange on its stack. on_header_line tracks each response's length
 * and Location, skips 1xx answers and redirects about to be followed, and calls on_head once when
 * the final head ends; on_body_piece passes only that response's body to on_body. perform ranks a
 * callback's own error above libcurl's code, and counts libcurl's failure as NoResponse or Body by
 * whether the head was seen.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <mutex>
#include <utility>

namespace pallorin {
namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kProtocols = "http,https";
// libcurl refuses receive buffers outside these bounds.
constexpr std::size_t kMinPieceBytes = 1024;
constexpr std::size_t kMaxPieceBytes = 512 * 1024;

struct Phrase {
    long status;
    const char* text;
};

// Searched linearly by status_text; a status absent from it, such as 599, gets the placeholder
// phrase.
constexpr std::array kReasonPhrases{
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

// Folds only ASCII A to Z, which is enough for header names and the status-line prefix; other
// bytes must match exactly.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]);
        auto b = static_cast<unsigned char>(prefix[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Drops leading blanks and trailing blanks and line ends, since each header line libcurl passes
// still ends in its CRLF.
std::string_view trim_header_value(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

// Accepts only a whole decimal number: "12 " gives 12 after trimming, while "12abc", "-1" or a
// value too large for 64 bits gives nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
    value = trim_header_value(value);
    if (value.empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
}

// What one request has seen so far; libcurl's callbacks reach it through their user pointer.
struct Exchange {
    CURL* curl = nullptr;
    bool follow_redirects = true;
    const HttpClient::HeadFn* on_head = nullptr;
    const HttpClient::BodyFn* on_body = nullptr;

    // The response whose head is being read (a redirect or 1xx answer comes before the final one).
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool has_location = false;

    std::optional<HttpHead> head;           // set once the final response's head is complete
    std::optional<std::string> stopped_by;  // a callback's own error

    // Called on each status line, so that headers of a skipped 1xx or redirect answer never leak
    // into the final one's length or Location.
    void start_response() {
        length.reset();
        chunked = false;
        has_location = false;
    }
};

// Whether libcurl is about to follow this answer rather than hand us its body.
bool will_follow(const Exchange& exchange, long status) {
    // A 3xx without a non-empty Location, or any 3xx under Redirects::Stop, counts as the final
    // answer and reaches on_head.
    return exchange.follow_redirects && status >= 300 && status < 400 && exchange.has_location;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    if (exchange.head) return bytes;  // trailers of a chunked body
    std::string_view line(data, bytes);

    // Each status line begins a new response, including one that follows a 100 Continue or a
    // followed redirect.
    if (starts_with_ignoring_case(line, "HTTP/")) {
        exchange.start_response();
        return bytes;
    }
    // Any line but the blank one is a header of the current response; the blank line ends its
    // head.
    if (line != "\r\n" && line != "\n") {
        if (starts_with_ignoring_case(line, "content-length:")) {
            // 15 is the length of "content-length:"; a repeated header replaces the earlier value,
            // and an unreadable one leaves nothing.
            exchange.length = parse_length(line.substr(15));
        } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
            // Any Transfer-Encoding value counts as chunked, so the announced length is dropped
            // when the head is built.
            exchange.chunked = true;
        } else if (starts_with_ignoring_case(line, "location:")) {
            // 9 is the length of "location:"; an empty value does not count, so such a 3xx is
            // treated as final.
            exchange.has_location = !trim_header_value(line.substr(9)).empty();
        }
        return bytes;
    }

    long status = 0;
    // The code comes from libcurl, which has already read this response's status line.
    curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
    // Example: a 100 Continue head, or a 301 with a Location under Redirects::Follow, ends here,
    // and the next status line starts over.
    if (status < 200 || will_follow(exchange, status)) return bytes;

    HttpHead head{status, exchange.chunked ? std::nullopt : exchange.length};
    exchange.head = head;
    auto accepted = (*exchange.on_head)(head);
    if (!accepted) {
        // The text is kept so that perform reports Stopped with it instead of libcurl's own write
        // error.
        exchange.stopped_by = std::move(accepted.error());
        return 0;  // any count but the one given aborts the transfer
    }
    return bytes;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    std::size_t bytes = size * count;
    if (!exchange.head) return bytes;  // the body of an answer that is being followed
    auto written = (*exchange.on_body)(std::span<const char>(data, bytes));
    if (!written) {
        exchange.stopped_by = std::move(written.error());
        // CURL_WRITEFUNC_ERROR makes libcurl abort the transfer; perform then finds stopped_by and
        // reports the callback's text.
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// Prefers the detail libcurl wrote into the error buffer, minus its trailing line end, over the
// generic text for the code.
std::string curl_text(CURLcode code, const char* detail) {
    if (detail != nullptr && detail[0] != '\0') {
        std::string text(detail);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) return text;
    }
    return curl_easy_strerror(code);
}

}  // namespace

// Kept behind a pointer so that the error buffer handed to CURLOPT_ERRORBUFFER stays at one
// address when the client is moved.
struct HttpClient::Handle {
    CURL* curl = nullptr;
    bool follow_redirects = true;
    std::string user_agent;
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* json_headers = nullptr;  // made on the first POST
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        if (json_headers != nullptr) curl_slist_free_all(json_headers);
    }
};

// call_once lets clients made on several threads all call this while curl_global_init runs only
// once.
void http_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

void HttpClient::set_user_agent(std::string user_agent) {
    handle_->user_agent = std::move(user_agent);
    // The string is kept in the handle, so the pointer given to libcurl stays valid for later
    // requests.
    curl_easy_setopt(handle_->curl, CURLOPT_USERAGENT, handle_->user_agent.c_str());
}

std::expected<HttpClient, std::string> http_client(std::uint64_t timeout_seconds, Redirects redirects) {
    http_global_init();
    auto handle = std::make_unique<HttpClient::Handle>();
    handle->curl = curl_easy_init();
    // No CURLcode comes back from a failed easy init, so the text for CURLE_FAILED_INIT stands in
    // for it.
    if (handle->curl == nullptr) return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    CURL* curl = handle->curl;
    handle->follow_redirects = redirects == Redirects::Follow;

    // CURLOPT_TIMEOUT takes a long, so larger values are capped at LONG_MAX instead of wrapping.
    long timeout =
        timeout_seconds > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(timeout_seconds);
    // Every option in the list is set, in order, before the loop checks the codes; the first
    // failing one is reported.
    for (CURLcode code : {
             curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error.data()),
             // Threads call this; libcurl must never use signals for its own time-outs.
             curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout),
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, handle->follow_redirects ? 1L : 0L),
             curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects),
             curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kProtocols),
             curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols),
             curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
             curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line),
             curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_piece),
         }) {
        if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    }
    return HttpClient(std::move(handle));
}

std::expected<HttpHead, HttpError> HttpClient::get(const std::string& url, std::size_t piece_bytes,
                                                   const HeadFn& on_head, const BodyFn& on_body,
                                                   const std::vector<std::string>& extra_headers) {
    CURL* curl = handle_->curl;
    // Owns the list until the request is done; the handle only borrows it through
    // CURLOPT_HTTPHEADER.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto& line : extra_headers) {
        // Appending returns the list's head, so release then reset keeps owning one list without
        // freeing it; on failure the old list is still owned and freed on return.
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) return std::unexpected(HttpError{HttpFailure::NoResponse, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
        headers.release();
        headers.reset(longer);
    }
    // An empty extra_headers leaves a null list, so no custom headers are sent.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Also switches the handle back to GET after an earlier post_json on the same client.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    auto answer = perform(url, piece_bytes, on_head, on_body);
    // Cleared because the list is freed when this returns, and a later request must not reach it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    return answer;
}

std::expected<HttpHead, HttpError> HttpClient::post_json(const std::string& url, std::string_view json_body,
                                                         std::size_t piece_bytes, const HeadFn& on_head,
                                                         const BodyFn& on_body) {
    CURL* curl = handle_->curl;
    // Built once per client and reused by every later post; Handle frees it.
    if (handle_->json_headers == nullptr) {
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // No "Expect: 100-continue" round trip before a long body.
        if (headers != nullptr) headers = curl_slist_append(headers, "Expect:");
        if (headers == nullptr) return std::unexpected(HttpError{HttpFailure::NoResponse, curl_easy_strerror(CURLE_OUT_OF_MEMORY)});
        handle_->json_headers = headers;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->json_headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size is given explicitly, so the body need not end in a null byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body.data());
    auto answer = perform(url, piece_bytes, on_head, on_body);
    // Cleared because json_body is the caller's view, which libcurl reads in place and which may
    // end after this call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    return answer;
}

std::expected<HttpHead, HttpError> HttpClient::perform(const std::string& url, std::size_t piece_bytes,
                                                       const HeadFn& on_head, const BodyFn& on_body) {
    CURL* curl = handle_->curl;
    // Lives only for this call; the callbacks reach it through the data pointers set below.
    Exchange exchange;
    exchange.curl = curl;
    exchange.follow_redirects = handle_->follow_redirects;
    exchange.on_head = &on_head;
    exchange.on_body = &on_body;

    // Cleared so that a detail left by an earlier request is not taken for this one's.
    handle_->error[0] = '\0';
    // Example: a piece_bytes of 100 gives a 1024-byte buffer, and 1048576 gives 524288.
    long buffer = static_cast<long>(std::clamp(piece_bytes, kMinPieceBytes, kMaxPieceBytes));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK) code = curl_easy_perform(curl);

    // Checked first: an abort by a callback also leaves a libcurl error code, but the callback's
    // text is the one reported.
    if (exchange.stopped_by) return std::unexpected(HttpError{HttpFailure::Stopped, std::move(*exchange.stopped_by)});
    if (code != CURLE_OK) {
        // Once the final head was handed to on_head, a failure lies in the body; before that no
        // final response arrived.
        auto kind = exchange.head ? HttpFailure::Body : HttpFailure::NoResponse;
        return std::unexpected(HttpError{kind, curl_text(code, handle_->error.data())});
    }
    if (!exchange.head) {
        // A head that ended without the blank line libcurl passes on (very old servers).
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        exchange.head = HttpHead{status, std::nullopt};
        auto accepted = on_head(*exchange.head);
        if (!accepted) return std::unexpected(HttpError{HttpFailure::Stopped, std::move(accepted.error())});
    }
    return *exchange.head;
}

std::string status_text(long status) {
    auto found = std::ranges::find(kReasonPhrases, status, &Phrase::status);
    std::string phrase = found == kReasonPhrases.end() ? "<unknown status code>" : found->text;
    return std::to_string(status) + " " + phrase;
}

}  // namespace pallorin
