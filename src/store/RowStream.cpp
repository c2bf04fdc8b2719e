#include "store/RowStream.h"

namespace syncora::store {

RowStream::RowStream(Connection& conn, std::string_view sql) : result_(conn.Query(sql, true)) {}

bool RowStream::Next() {
  // The query has read the first row already; it is gone with its connection.
  if (started_) {
    result_.Next();
  } else {
    result_.RequireOpenStream();
  }
  started_ = true;
  if (result_.Eof()) {
    values_ = nullptr;
    lengths_ = nullptr;
    return false;
  }
  values_ = result_.row_;
  lengths_ = result_.lengths_;
  return true;
}

}  // namespace syncora::store
