#pragma once
// Where the program's process looks for the DLLs it loads while it runs.

namespace syncora {

// On Windows, a DLL loaded by name (a Qt plugin's dependency, a library
// loading another) is looked for only in the program's own folder and in the
// system folder (System32): never in the current folder or the folders of
// PATH, where someone else may have put a DLL of that name. The very first
// step of main(). Linux has nothing of the kind to restrict: libraries come
// from the system's folders and the program's own link paths.
void RestrictLibrarySearch();

}  // namespace syncora
