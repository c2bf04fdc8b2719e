#include "cloud/RateLimiter.h"

#include <algorithm>

namespace syncora::cloud {

RateLimiter::Bucket& RateLimiter::Refill(const std::string& address, Clock::time_point now) {
  // Addresses whose allowance is whole again are forgotten now and then, so
  // the table does not grow with every address ever refused.
  if (buckets_.size() > 4096) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double elapsed = std::chrono::duration<double>(now - it->second.at).count();
      it =
          it->second.left + elapsed * perSecond_ >= perSecond_ ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{perSecond_, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    b.left = std::min(perSecond_, b.left + std::max(0.0, elapsed) * perSecond_);
    b.at = now;
  }
  return b;
}

bool RateLimiter::Over(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return Refill(address, now).left < 1;
}

void RateLimiter::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Bucket& b = Refill(address, now);
  b.left = std::max(0.0, b.left - 1);
}

}  // namespace syncora::cloud
