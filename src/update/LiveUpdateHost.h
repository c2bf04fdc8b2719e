#pragma once
// What the updater needs from the main window. The update layer sits below
// the application layer, so the main window hands itself over through this
// interface instead of being included here.

#include <QString>

namespace syncora::update {

class LiveUpdateHost {
 public:
  virtual ~LiveUpdateHost() = default;

  // Appends one line to the log, whatever the state of "Habilitar Log".
  virtual void AppendLog(const QString& line) = 0;
  // The running version in compact form, e.g. "20230601".
  virtual QString VersaoReplication() const = 0;
  // Base address of the update service (ends with "/v1/").
  virtual QString UrlApiLiveUpdate() const = 0;
  // Asks the application to end; it does so when the message loop next runs.
  virtual void RequestTermination() = 0;
};

}  // namespace syncora::update
