#pragma once
// The screen the window lives on.

namespace syncora {

// Unattended on a machine without a screen, the window still exists, on Qt's
// offscreen platform. Windows always has its desktop: nothing to choose there.
// Called before the application object exists.
void ChooseOffscreenWithoutScreen();

}  // namespace syncora
