#pragma once
// The agent with its main window, wired the way the program runs them: the
// window shows what the agent does, and its two buttons reach the agent
// ("Sincronizar" starts a full synchronisation, "Fechar" ends the program).

#include <QString>

#include "app/Agent.h"
#include "app/MainWindow.h"

namespace syncora::app {

class AgentWindow {
 public:
  // `executableFolder` as in Agent::Options (empty: the program's folder);
  // the window's log files go to its folder "Log".
  explicit AgentWindow(const QString& executableFolder = {});

  // Runs the agent's start-up sequence and shows the message box it left.
  StartUpResult Start();

  MainWindow& Window() { return window_; }
  Agent& Core() { return agent_; }

 private:
  static QString Folder(const QString& executableFolder);

  // The window outlives the agent, which presents on it to its end.
  MainWindow window_;
  Agent agent_;
};

}  // namespace syncora::app
