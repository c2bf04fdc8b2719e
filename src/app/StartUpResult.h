#pragma once
// How the agent's start-up sequence ended, and the message box it leaves for
// the window to show.

#include <QString>

namespace syncora::app {

// How the start-up sequence ended, and the message box it leaves to show.
struct StartUpResult {
  enum class Outcome {
    Go,      // the jobs run
    Halted,  // nothing runs, the window stays (the user reads the box)
    Stop,    // the program ends once the box is closed
  };
  enum class Box { None, Warning, ErrorReport };

  Outcome outcome = Outcome::Go;
  Box box = Box::None;
  QString text;
};

}  // namespace syncora::app
