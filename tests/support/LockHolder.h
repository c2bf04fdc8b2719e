#pragma once
// Another session of the private server that holds locks the way Comandex
// may: it runs a text on a thread of its own (LOCK TABLES ... WRITE followed
// by a long SLEEP, or a write that sleeps) and keeps whatever it took until the
// holder ends, which kills its connection.

#include <string>
#include <thread>

namespace syncora::test {

class LockHolder {
 public:
  // Runs `text` in `database` and returns once the server is in its SLEEP.
  // Throws when the text never gets there.
  LockHolder(const std::string& database, const std::string& text);
  // Kills the session: its locks are gone, its statement ends.
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  void Release() noexcept;

  std::string id_;
  std::thread thread_;
};

}  // namespace syncora::test
