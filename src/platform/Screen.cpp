/*
 * Outside Windows, picks Qt's offscreen platform when unattended with no display server and no
 * platform already chosen.
 */
#include "platform/Screen.h"

#include <cstdlib>

namespace syncora {

void ChooseOffscreenWithoutScreen() {
#ifndef _WIN32
  if (std::getenv("SYNCORA_UNATTENDED") && !std::getenv("DISPLAY") &&
      !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
}

}  // namespace syncora
