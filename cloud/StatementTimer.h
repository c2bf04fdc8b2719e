#pragma once
// Ends a client's statement that runs longer than the limit. Every client
// session starts with max_statement_time set, but a session may change its
// own value (SET SESSION, SET STATEMENT ... FOR) and the server does not
// apply it inside stored routines; this timer does not depend on either: when
// a statement outlives the limit it kills that query from a second
// connection on the same account (an account may always kill its own).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/Db.h"

namespace syncora::cloud {

class StatementTimer {
 public:
  // connect: opens a connection on the account that owns the watched one.
  StatementTimer(std::function<std::unique_ptr<DbConnection>()> connect, unsigned long threadId,
                 double seconds);
  ~StatementTimer();
  StatementTimer(const StatementTimer&) = delete;
  StatementTimer& operator=(const StatementTimer&) = delete;

  // Around each statement of the watched connection.
  void Begin();
  // True when the statement outlived the limit (it was killed, or it ended
  // while the kill was on its way): its outcome is a time-out either way.
  bool End();

 private:
  void Watch();

  std::function<std::unique_ptr<DbConnection>()> connect_;
  unsigned long threadId_;
  double seconds_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;  // a statement is running
  bool fired_ = false;
  bool stop_ = false;
  unsigned long generation_ = 0;
  std::thread thread_;
};

}  // namespace syncora::cloud
