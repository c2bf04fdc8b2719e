/*
 * Starts a second server session on a thread of its own that runs a blocking text, and returns
 * only once a separate watch connection sees that session in the 'User sleep' state. Ending the
 * holder, from the destructor or from the constructor's timeout, goes through Release, which kills
 * that connection by id and joins the thread.
 */
#include "support/LockHolder.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "store/Connection.h"
#include "support/TestDb.h"

namespace syncora::test {

LockHolder::LockHolder(const std::string& database, const std::string& text) {
  // Comandex's session may lock tables, which the agent's account may not.
  auto session = std::make_shared<store::Connection>(SetupParams(database));
  // The id is read before the thread starts, because afterwards the session is busy with the text;
  // both the PROCESSLIST poll and the KILL in Release need it.
  id_ = session->Query("SELECT CONNECTION_ID() AS id").AsString("id");
  thread_ = std::thread([session, text] {
    try {
      session->Execute(text);
    } catch (const std::exception&) {
      // Killed, as every holder ends.
    }
  });
  store::Connection watch(SetupParams());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string sleeping =
      "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = " + id_ +
      " AND STATE = 'User sleep'";
  while (watch.Query(sleeping).AsInteger("n") == 0) {
    if (std::chrono::steady_clock::now() > until) {
      Release();
      throw std::runtime_error("the lock holder never reached its SLEEP: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LockHolder::~LockHolder() {
  Release();
}

void LockHolder::Release() noexcept {
  if (!thread_.joinable()) return;
  try {
    store::Connection(SetupParams()).Execute("KILL CONNECTION " + id_);
  } catch (const std::exception&) {
    // Already gone.
  }
  thread_.join();
}

}  // namespace syncora::test
