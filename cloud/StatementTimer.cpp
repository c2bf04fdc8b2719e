#include "cloud/StatementTimer.h"

#include <chrono>

namespace syncora::cloud {

StatementTimer::StatementTimer(std::function<std::unique_ptr<DbConnection>()> connect,
                               unsigned long threadId, double seconds)
    : connect_(std::move(connect)), threadId_(threadId), seconds_(seconds) {
  thread_ = std::thread([this] { Watch(); });
}

StatementTimer::~StatementTimer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StatementTimer::Begin() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    fired_ = false;
    ++generation_;
  }
  cv_.notify_all();
}

bool StatementTimer::End() {
  // Waits for a kill on its way: it must reach this statement, never the next.
  std::lock_guard lock(mutex_);
  running_ = false;
  return fired_;
}

void StatementTimer::Watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || running_; });
    if (stop_) return;
    const unsigned long generation = generation_;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds_));
    if (cv_.wait_until(lock, deadline,
                       [&] { return stop_ || !running_ || generation_ != generation; }))
      continue;
    // Still the same statement, past its limit. The lock stays held while
    // the kill is sent, so End() of this statement waits for it.
    fired_ = true;
    try {
      connect_()->Exec("KILL QUERY " + std::to_string(threadId_));
    } catch (const DbError&) {
      // The statement may have ended meanwhile, or the server is gone: the
      // watched connection reports that itself.
    }
    cv_.wait(lock, [&] { return stop_ || !running_ || generation_ != generation; });
  }
}

}  // namespace syncora::cloud
