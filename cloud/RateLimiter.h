#pragma once
// Refusals per address: each address may be refused a few times per second
// (unknown tokens, wrong credentials, refused uploads); past that, its
// requests are answered 429 until the allowance refills. Guessing tokens or
// database names from one address gets a few tries per second at most.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace syncora::cloud {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // perSecond refusals are allowed per second, and as many at once.
  explicit RateLimiter(int perSecond) : perSecond_(perSecond) {}

  // Whether the address has used up its allowance.
  bool Over(const std::string& address, Clock::time_point now = Clock::now());
  // Counts one refusal against the address.
  void Refused(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double left = 0;
    Clock::time_point at;
  };
  Bucket& Refill(const std::string& address, Clock::time_point now);

  double perSecond_;
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace syncora::cloud
