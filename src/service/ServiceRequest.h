#pragma once
// One HTTP exchange with the replication or the update service, built by the
// agent's request conventions (URL join, query encoding, fixed headers, basic
// authentication) and answered by a ServiceResponse. Every HTTP status is an
// answer; only a missing answer is a failure (RequestError).

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/HttpClient.h"

namespace syncora::service {

class MemTable;

// No answer was obtained. what() is "REST request failed: " + the cause.
class RequestError : public std::runtime_error {
 public:
  explicit RequestError(HttpError error)
      : std::runtime_error("REST request failed: " + error.message), error_(std::move(error)) {}
  const HttpError& Error() const { return error_; }

 private:
  HttpError error_;
};

// An answer arrived but the table adapter could not load it.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServiceResponse {
  long StatusCode = 0;
  std::string Content;  // the body decoded to UTF-8 text
};

class ServiceRequest {
 public:
  static constexpr const char* kDefaultAccept =
      "application/json, text/plain; q=0.9, text/html;q=0.8,";

  void SetBaseURL(std::string url) { base_ = std::move(url); }
  void SetResource(std::string resource) { resource_ = std::move(resource); }
  void SetContentType(std::string v) { contentType_ = std::move(v); }
  void SetAccept(std::string v) { accept_ = std::move(v); }
  void SetAcceptEncoding(std::string v) { acceptEncoding_ = std::move(v); }
  void SetBasicAuth(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
    auth_ = true;
  }
  void AddParameter(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }
  void SetBody(std::string text, std::string mediaType = "application/json") {
    body_ = std::move(text);
    bodyType_ = std::move(mediaType);
  }
  // The time-out bounds connecting and, by default, the whole exchange.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // From now on the time-out bounds connecting and every silence (no byte
  // moving either way for that long) instead of the whole exchange: a large
  // body on a slow line goes on for as long as it keeps moving.
  void BoundSilenceOnly() { silenceOnly_ = true; }
  void SetTable(MemTable* table) { table_ = table; }

  // The URL as it goes on the wire (base + resource + encoded query).
  std::string FullUrl() const;

  // Blocks until the answer has been read (and loaded into the table, when
  // one was set). Throws RequestError or LoadError.
  ServiceResponse Execute(Method method) const;

 private:
  std::string base_, resource_, contentType_, accept_ = kDefaultAccept, acceptEncoding_;
  std::string user_, password_;
  bool auth_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string body_, bodyType_;
  std::chrono::milliseconds timeout_{30000};
  bool silenceOnly_ = false;
  MemTable* table_ = nullptr;
};

// Base URL and resource joined with exactly one "/".
std::string JoinUrl(const std::string& base, const std::string& resource);
// A query value: UTF-8 bytes, space as "+", everything but letters, digits
// and * - . _ as %XX (upper-case hex).
std::string EncodeQueryValue(const std::string& value);
// Removes leading and trailing characters up to U+0020.
std::string TrimBlank(const std::string& s);
// An answer body as UTF-8 text, decoded by the charset that the answer's
// Content-Type value names (UTF-8 when none, or one not known here).
std::string DecodeAnswerText(std::string bytes, std::string_view contentType);

// Credentials of both services.
inline constexpr const char* kServiceUser = "norvik";
inline constexpr const char* kServicePassword = "kt417093";

}  // namespace syncora::service
