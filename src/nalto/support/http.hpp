#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nalto {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Initialises libcurl, and OpenSSL with it, once. A program calls it on its main thread before its
// first request: OpenSSL's process-wide clean-up then runs after the worker threads have ended, so
// their per-thread state is freed with them. A request initialises it too, when nobody did.
void init_http();

// The largest answer taken from a peer. The node's largest is the recorded actions of a whole dataset:
// hours of rows at 10 Hz take tens of MiB as JSON; a peer sending more is not answering.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 30;

// One blocking HTTP request over libcurl, meant for a worker thread (run_blocking): it is aborted
// at once when current_stop_token() asks for a stop. A JSON body is sent with its content type.
// An answer over `max_answer_bytes` is refused: at once when its Content-Length says so, else when
// it reaches the cap; no more than the cap is ever held. Failures: ConnectError (the peer cannot be
// reached, or its answer is too large), ReadTimeout (`timeout_s` passed), the cancellation when
// aborted. Statuses are not interpreted.
HttpResponse http_request(std::string_view method, const std::string& url, const Headers& headers,
                          std::optional<std::string_view> json_body, double timeout_s,
                          std::size_t max_answer_bytes = MAX_ANSWER_BYTES);

// A request body written while it is sent: each call fills up to `capacity` bytes at `out` and answers
// how many, 0 at the body's end. It runs on the request's thread; what it throws fails the request.
using BodyWriter = std::function<std::size_t(char* out, std::size_t capacity)>;

// The same with a JSON body that `json_body` writes as it goes, sent in chunks: the body is never
// whole in memory.
HttpResponse http_request(std::string_view method, const std::string& url, const Headers& headers,
                          const BodyWriter& json_body, double timeout_s,
                          std::size_t max_answer_bytes = MAX_ANSWER_BYTES);

// `url` as messages show it: without the password of its user part ("http://user:***@host"), so
// that credentials in NALTO_COMPUTE_URL never reach a terminal or a log, and cut as a user's value is.
std::string url_shown(std::string_view url);

// The explanation in a refusal's body: its JSON `detail` member as text, or else the whole body text.
std::string refusal_detail(const std::string& body);

namespace detail {

// An answer's body as it arrives, never holding more than `cap` bytes: its room grows by doubling up
// to the cap and no further (a string's own growth would double past it).
class AnswerBody {
 public:
  AnswerBody(std::string& body, std::size_t cap) : body_(body), cap_(cap) {}
  // Makes room for the whole of an answer of `length` bytes at once; false, making none, when the
  // length passes the cap.
  bool expect(std::size_t length);
  // Takes `n` more bytes; false, taking none, when the body would pass the cap.
  bool append(const char* data, std::size_t n);
  std::size_t cap() const noexcept { return cap_; }

 private:
  void grow_to(std::size_t capacity);

  std::string& body_;
  std::size_t cap_;
};

// The refusal of an answer over `cap`: "the answer is larger than 1024 MiB (url)".
std::string too_large_text(std::size_t cap, std::string_view url);

}  // namespace detail

// The compute node's refusals (401, 404, 409, 422) -> PublishReportError "The compute node refused the
// analysis: " + detail; any other status >= 400 -> HTTPStatusError. Other statuses pass.
void raise_for_refusal(const HttpResponse& response, const std::string& url);

}  // namespace nalto
