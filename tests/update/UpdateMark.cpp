// Linked only into the second build that the real-update test installs, so
// that the installed program can be told apart from the one it replaced.
extern "C" __attribute__((used)) const char kSyncoraUpdateTestMark[] =
    "syncora-update-test-mark:2023.07.15";
