#include "platform/LibrarySearch.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace syncora {

void RestrictLibrarySearch() {
#ifdef _WIN32
  // The DLLs the program imports are already loaded from its folder; this
  // sets the search of every later load. It fails only on systems older than
  // Windows 8 without update KB2533623, which the agent does not run on.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
}

}  // namespace syncora
