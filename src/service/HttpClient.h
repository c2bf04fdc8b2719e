#pragma once
// The agent's one HTTP client. Every exchange (the service requests, the
// backup upload, the update download) is described by an HttpRequest and
// carried out by Perform(), which sets up libcurl in one place: the TLS
// settings of Curl.h, the protocols, where redirects may lead, the time-outs,
// the header lines, the body going out, the answer coming in and the
// progress reports. Whatever goes wrong comes back as one HttpError: a kind
// that callers decide on, and a message for the log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::service {

enum class Method { Get, Post, Delete };

// Why an exchange got no complete answer. libcurl's own codes are mapped to
// these in one place (HttpClient.cpp).
enum class HttpErrorKind {
  None,            // an answer arrived (any status)
  Setup,           // the request could not be prepared (libcurl refused it, a bad header value)
  BodyMissing,     // the body's file does not exist: nothing was sent
  BodyUnreadable,  // the body's file cannot be read, or changed while being sent
  Connect,         // no connection: refused, unreachable, name not resolved, connect time-out
  TimedOut,        // connected, then silent, too slow or past the deadline
  Tls,             // the TLS handshake or the certificate check failed
  TooLarge,        // the answer is longer than the request allows
  Aborted,         // the caller's answer sink or progress handler stopped the exchange
  Transfer,        // anything else on the way (connection dropped, bad answer, ...)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::None;
  std::string message;  // why, for the log; empty when kind is None

  explicit operator bool() const { return kind != HttpErrorKind::None; }
};

// A part of a body that goes out: text held in memory, or a file's content
// read piece by piece while it is sent. A file is measured before anything
// goes out and must keep that size to the end: a shorter or longer file
// would reach the other side as a broken body with a plausible length.
struct BodyPart {
  std::string text;
  std::filesystem::path file;  // when not empty, this part is the file
};

// The byte counts of an exchange so far, as libcurl reports them.
struct HttpProgress {
  std::int64_t sent = 0;
  std::int64_t sendTotal = 0;
  std::int64_t received = 0;
  std::int64_t receiveTotal = 0;  // 0 while the answer's length is not known
};

// Called on the exchange's own thread at every libcurl progress tick
// (several times a second, and whenever bytes move). Throwing stops the
// exchange (HttpErrorKind::Aborted, with the exception's text).
using HttpProgressFn = std::function<void(const HttpProgress&)>;
// Receives the answer's body piece by piece with the answer's status.
// Throwing stops the exchange (HttpErrorKind::Aborted).
using HttpSinkFn = std::function<void(long status, std::string_view piece)>;

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  // Whole header lines ("Name: value"); "Name:" keeps libcurl from sending
  // its own line of that name. A value with a line break is refused.
  std::vector<std::string> headers;
  // What goes out, in this order. An empty list sends no body; a POST
  // without parts sends an empty one.
  std::vector<BodyPart> body;

  // A GET follows up to this many redirects (never from https to http); 0,
  // and every other method, makes a redirect an answer like any other.
  int maxRedirects = 0;
  // Decodes every content coding libcurl knows, whatever was asked; this
  // value goes out as Accept-Encoding ("" sends no such line).
  std::string acceptEncoding;
  std::string userAgent;
  // Ignores the *_proxy environment variables.
  bool noProxy = false;
  // Turns libcurl's cookie engine on (nothing is stored).
  bool cookies = false;

  std::chrono::milliseconds connectTimeout{30000};
  // The whole exchange, connection included; zero: no deadline.
  std::chrono::milliseconds deadline{0};
  // Longest time without a byte moving either way once connected, bytes
  // still queued in the system's send buffer counting as moving; zero: no
  // silence watch.
  std::chrono::milliseconds silence{0};
  // At least lowSpeedBytes per second on average over every lowSpeedSpan;
  // zero bytes: no such bound.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedSpan{0};
  // A longer answer body (announced or sent) is refused; zero: no bound.
  std::uint64_t maxAnswerBytes = 0;

  // Called once the body has been measured, before connecting, with its size
  // in bytes. Throwing stops the exchange (HttpErrorKind::Aborted).
  std::function<void(std::uint64_t bodySize)> onStart;
  HttpProgressFn onProgress;
  // Without a sink the answer's body is collected in HttpResult::body.
  HttpSinkFn sink;
};

struct HttpResult {
  HttpError error;
  long status = 0;          // the final answer's HTTP status, 0 when none came
  std::string contentType;  // the final answer's Content-Type value
  std::string body;         // the final answer's body, raw bytes (without a sink)

  bool Answered() const { return !error; }
};

// Carries out one exchange. Blocks until the answer has been read or the
// exchange has failed; never throws.
HttpResult Perform(const HttpRequest& request);

}  // namespace syncora::service
