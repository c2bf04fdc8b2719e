#pragma once
// The agent's backlog in the local database "comanda": statements captured
// in sqllog and not yet packed, and requisitions in the outbox
// (requisicoesapi, detrequisicoesapi) not yet accepted. Drained when all
// three are empty: everything captured reached the service and was archived.

#include <chrono>
#include <functional>
#include <string>

#include "support/Wait.h"

namespace syncora::test {

bool BacklogDrained();
// What is still waiting, for a failure's message: "sqllog 3, outbox 1
// requisitions with 40 statements".
std::string BacklogText();

// Waits until the backlog is drained and `also` holds (when given); gives up
// early once `hopeless` holds (the agent ended, the service refused for
// good). True when both hold at the end.
bool WaitUntilDrained(const std::function<bool()>& also, std::chrono::milliseconds limit,
                      Polling polling = {.every = 100ms},
                      const std::function<bool()>& hopeless = {});

}  // namespace syncora::test
