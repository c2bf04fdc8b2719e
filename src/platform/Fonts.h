#pragma once
// The window is laid out for Tahoma. Linux desktops rarely have it; Debian's
// fonts-wine ships a metric-compatible Tahoma outside fontconfig's folders, so
// it is registered with the application when present.

namespace syncora {

// Registers the Tahoma faces found on the machine (once; cheap afterwards).
void LoadWindowFonts();

}  // namespace syncora
