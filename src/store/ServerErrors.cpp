/*
 * Checks when building that the store's own names for server error numbers match the client
 * library's codes, and sorts the library's privilege-refusal codes into a single test for callers.
 */
#include "store/ServerErrors.h"

#include <mysqld_error.h>

namespace syncora::store::servererror {

// A mismatch stops the build, so the header's plain numbers cannot drift from the library's.
static_assert(kLockWaitTimeout == ER_LOCK_WAIT_TIMEOUT);
static_assert(kUnknownSystemVariable == ER_UNKNOWN_SYSTEM_VARIABLE);
static_assert(kNoSuchTable == ER_NO_SUCH_TABLE);
static_assert(kViewInvalid == ER_VIEW_INVALID);
static_assert(kNoSuchUser == ER_NO_SUCH_USER);

bool IsAccessDenied(unsigned code) {
  switch (code) {
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_PROCACCESS_DENIED_ERROR:
      return true;
    // Any other code counts as no privilege refusal.
    default:
      return false;
  }
}

}  // namespace syncora::store::servererror
