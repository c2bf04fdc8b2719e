#pragma once
// The rows of one query streamed from the server for a reader that takes every
// value of every row as it comes, such as the dump: the values of the current
// row are the client library's own bytes and lengths, read by position,
// without a copy or a lookup by name. Memory does not grow with the result.
// The connection is busy until the stream has ended or is dropped (as with a
// streamed Result, which it is underneath).

#include <cstddef>
#include <string_view>

#include "store/Connection.h"

namespace syncora::store {

class RowStream {
 public:
  // Runs one query (one statement, as Connection::Query takes) and starts
  // streaming its rows. Throws DbError.
  RowStream(Connection& conn, std::string_view sql);

  // The number of columns of every row.
  size_t ColumnCount() const { return result_.FieldNames().size(); }

  // Moves to the next row, the first one on the first call; false once the
  // rows have ended. Throws DbError when the stream breaks (connection lost,
  // the connection closed meanwhile).
  bool Next();

  // The current row's value in `column` (< ColumnCount()): its bytes, any byte
  // NUL included, valid until the next Next(); nullptr for NULL, while an
  // empty value is a valid pointer of length 0.
  const char* Value(size_t column) const { return values_[column]; }
  size_t Length(size_t column) const { return lengths_[column]; }

 private:
  Result result_;
  bool started_ = false;
  char** values_ = nullptr;
  unsigned long* lengths_ = nullptr;
};

}  // namespace syncora::store
