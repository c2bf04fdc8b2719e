#pragma once
// The check of the cloud copy (check/CopyCheck.h), driven by timerConferencia:
// each tick, one run on a worker reads the results the cloud copy holds,
// judges them and writes the next check (or a repair) into sqllog, which
// change shipping takes to the cloud with everything else.
//
// It runs only while change shipping runs and no full synchronisation is in
// flight; a synchronisation replaces the copy, and the check starts over
// after it. A service that does not know the results request (404) has no
// check: the first run finds out before anything is written, logs it once
// and the check stays off. Every member runs on the main thread.

#include <QString>
#include <functional>
#include <memory>

#include "check/CopyCheck.h"

namespace syncora {
class TThreadedTimer;
}

namespace syncora::app {

class Presentation;
class Runner;
struct ServiceAccess;

class CloudCheck {
 public:
  // `shippingOn`: change shipping runs; `syncInFlight`: a full
  // synchronisation is under way.
  CloudCheck(Presentation& presentation, Runner& runner, TThreadedTimer& timerConferencia,
             const ServiceAccess& access, std::function<bool()> shippingOn,
             std::function<bool()> syncInFlight);
  ~CloudCheck();

  // Starts the timer unless the settings switch the check off.
  void Start();
  void Tick();
  // The copy is about to be replaced (a full synchronisation starts): the
  // check starts over once it may run again.
  void Restart() { restart_ = true; }

  // The service has no check: it stays off.
  bool Unavailable() const { return unavailable_; }
  // The line shown for the last judged pass ("" before the first).
  const QString& Line() const { return line_; }

  // The text of a judged pass: "Cópia na nuvem conferida HH:mm — N tabelas
  // iguais" or what differs.
  static QString PassLine(const check::PassVerdict& verdict, const QString& time);

 private:
  struct Outcome;
  void Present(const Outcome& outcome);

  Presentation& presentation_;
  Runner& runner_;
  TThreadedTimer& timer_;
  const ServiceAccess& access_;
  std::function<bool()> shippingOn_, syncInFlight_;
  std::shared_ptr<check::CopyCheck> check_;
  bool inFlight_ = false;
  bool unavailable_ = false;
  bool restart_ = false;
  QString line_;
  QString lastFailure_;
  QString lastVerdict_;
};

}  // namespace syncora::app
