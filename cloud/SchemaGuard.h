#pragma once
// A client's statements may only name its own database. The client's account
// cannot reach any other one anyway; this check refuses, with a clear
// message, a statement that names a database known to be someone else's (the
// server's own schemas, the service's state, other clients' copies) before it
// reaches the server, so that no error text ever describes those.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::cloud {

// The first forbidden database the statement names: "USE x" for any x other
// than own, or a qualified name "x.y" whose x is one of forbidden (letter
// case ignored). Quoted strings and plain comments are skipped; executable
// comments ("/*!...*/") are read as code.
std::optional<std::string> ForeignSchemaIn(std::string_view sql, const std::string& own,
                                           const std::vector<std::string>& forbidden);

}  // namespace syncora::cloud
