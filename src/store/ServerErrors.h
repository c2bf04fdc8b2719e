#pragma once
// The server's error numbers (DbError::code()) that callers of the store tell
// apart, under names of our own: the client library's headers stay inside the
// store. The numbers are MySQL's and MariaDB's alike.

namespace syncora::store::servererror {

inline constexpr unsigned kLockWaitTimeout = 1205;        // ER_LOCK_WAIT_TIMEOUT
inline constexpr unsigned kUnknownSystemVariable = 1193;  // ER_UNKNOWN_SYSTEM_VARIABLE
inline constexpr unsigned kNoSuchTable = 1146;            // ER_NO_SUCH_TABLE
inline constexpr unsigned kViewInvalid = 1356;            // ER_VIEW_INVALID
inline constexpr unsigned kNoSuchUser = 1449;             // ER_NO_SUCH_USER (a view's definer)

// Whether the server refused a statement for want of a privilege: a global
// one (RELOAD, PROCESS) or TRIGGER, or access to a database, table, column
// or routine.
bool IsAccessDenied(unsigned code);

}  // namespace syncora::store::servererror
