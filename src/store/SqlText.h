#pragma once
// Reading statement texts the way the server will: what is a quoted literal or
// a comment, where a statement ends, which ":name" is a parameter.

#include <string>
#include <string_view>
#include <vector>

namespace syncora::store {

struct PreparedText {
  std::string text;                // the statement with "?" in place of each parameter
  std::vector<std::string> names;  // parameter names in order of appearance (repeats kept)
};

// Turns a statement with named parameters (":codrequisicao") into the text a
// server-side prepared statement takes ("?"), so that values are always bound
// and never pasted into the SQL. A parameter is ':' followed by a letter or '_'
// and then letters, digits or '_'. Nothing inside a quoted literal ('...',
// "..."), a quoted identifier (`...`) or a comment (-- ..., # ..., /* ... */)
// is a parameter, and ":=" stays the assignment operator.
PreparedText ToPreparedText(std::string_view sql);

// True when a ';' outside literals and comments is followed by more than
// blanks and comments, that is when the text holds a second statement.
bool HoldsSeveralStatements(std::string_view sql);

}  // namespace syncora::store
