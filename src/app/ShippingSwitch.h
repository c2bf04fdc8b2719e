#pragma once
// What the configuration poll decides about change shipping: how often it
// runs, with what configuration, and whether it runs at all. Change shipping
// implements it; the poll sees nothing else of it.

#include "app/Configuration.h"

namespace syncora::app {

class ShippingSwitch {
 public:
  virtual ~ShippingSwitch() = default;

  // The shipping interval from "tempocriareq", in milliseconds.
  virtual void SetInterval(int ms) = 0;
  // What a run needs of the configuration: whether the client was accepted,
  // the batch size (PacoteEnvio), the cloud database and its state.
  virtual void Configure(const Configuration& config) = 0;
  // Opens the gate and starts the timer / closes the gate and stops it.
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  // The timer runs.
  virtual bool Enabled() const = 0;
};

}  // namespace syncora::app
