#pragma once
// Turns a statement with named parameters (":codrequisicao") into the text a
// server-side prepared statement takes ("?"), so that values are always bound
// and never pasted into the SQL.

#include <string>
#include <string_view>
#include <vector>

namespace syncora::store {

struct PreparedText {
  std::string text;                // the statement with "?" in place of each parameter
  std::vector<std::string> names;  // parameter names in order of appearance (repeats kept)
};

// A parameter is ':' followed by a letter or '_' and then letters, digits or '_'.
// Nothing inside a quoted literal ('...', "..."), a quoted identifier (`...`)
// or a comment (-- ..., # ..., /* ... */) is a parameter, and ":=" stays the
// assignment operator.
PreparedText ToPreparedText(std::string_view sql);

}  // namespace syncora::store
