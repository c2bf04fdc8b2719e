#pragma once
// The two time stamps of the agent's log lines.

#include <QString>

namespace syncora::app {

// Stamp A of the log: "dd/mm/yyyy - hh:mm:ss".
QString StampA();
// Stamp B of the log: "dd/mm/yyyy hh:mm:ss".
QString StampB();

}  // namespace syncora::app
