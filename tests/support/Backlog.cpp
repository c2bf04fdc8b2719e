/*
 * Reads the agent's backlog by counting rows of the three tables through CountRows, and waits on
 * it with WaitUntil. WaitUntilDrained stops polling once the backlog is drained or `hopeless`
 * holds, then checks once more, so a timeout or an early end returns false.
 */
#include "support/Backlog.h"

#include "support/TestDb.h"

namespace syncora::test {

bool BacklogDrained() {
  return CountRows("sqllog") == 0 && CountRows("requisicoesapi") == 0 &&
         CountRows("detrequisicoesapi") == 0;
}

std::string BacklogText() {
  return "sqllog " + std::to_string(CountRows("sqllog")) + ", outbox " +
         std::to_string(CountRows("requisicoesapi")) + " requisitions with " +
         std::to_string(CountRows("detrequisicoesapi")) + " statements";
}

bool WaitUntilDrained(const std::function<bool()>& also, std::chrono::milliseconds limit,
                      Polling polling, const std::function<bool()>& hopeless) {
  // An empty `also` counts as holding.
  const auto done = [&] { return (!also || also()) && BacklogDrained(); };
  WaitUntil([&] { return done() || (hopeless && hopeless()); }, limit, polling);
  return done();
}

}  // namespace syncora::test
