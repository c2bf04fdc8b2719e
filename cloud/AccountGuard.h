#pragma once
// Statements a client may not run although its account could: changing its
// own password (SET PASSWORD, ALTER USER), which would lock the service out
// of the client's database, and changing its own statement time limit
// (max_statement_time in any form). The account's privileges are the
// boundary; this check is a clear early refusal of what the server would let
// an account do to itself. StatementTimer enforces the time limit anyway.

#include <optional>
#include <string>
#include <string_view>

namespace syncora::cloud {

// Why the statement is refused, or nullopt when it is not.
std::optional<std::string> AccountStatementIn(std::string_view sql);

}  // namespace syncora::cloud
