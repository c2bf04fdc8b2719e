/*
 * Off Windows, registers whichever Wine Tahoma regular and bold files exist, once per process
 * through a static initializer.
 */
#include "platform/Fonts.h"

#include <QFile>
#include <QFontDatabase>

namespace syncora {

void LoadWindowFonts() {
#ifndef _WIN32
  static const bool loaded = [] {
    for (const char* path :
         {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
      if (QFile::exists(path)) QFontDatabase::addApplicationFont(path);
    return true;
  }();
  (void)loaded;
#endif
}

}  // namespace syncora
