// syncora-cloud: the reference cloud side of the Syncora agent.
#include <signal.h>

#include <iostream>

#include "cloud/CloudService.h"

using namespace syncora::cloud;

int main(int argc, char** argv) {
  ServiceOptions options;
  Registry registry;
  try {
    options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    for (const auto& f : options.clientFiles) registry.LoadFile(f);
  } catch (const UsageError& e) {
    std::cerr << e.what();
    return std::string(e.what()) == Usage() ? 0 : 2;
  } catch (const RegistryError& e) {
    std::cerr << "syncora-cloud: " << e.what() << "\n";
    return 2;
  }

  // The signals are taken by sigwait below, never by a handler: every thread
  // started from here on inherits the blocked mask.
  // A shell starts background jobs with SIGINT ignored, so that Ctrl-C
  // reaches only the foreground: that choice is kept (the demo script stops
  // the service itself after the agent has shipped what was pending).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  struct sigaction previous {};
  sigaction(SIGINT, nullptr, &previous);
  if (previous.sa_handler != SIG_IGN) sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Log log;
  if (!options.logFile.empty() && !log.OpenFile(options.logFile)) {
    std::cerr << "syncora-cloud: cannot open the log file " << options.logFile << "\n";
    return 2;
  }
  if (registry.Empty()) log.Line("aviso: nenhum cliente registrado (--clients/--client)");

  CloudService service(options, registry, log);
  try {
    service.Start();
  } catch (const std::exception& e) {
    log.Line(std::string("syncora-cloud: ") + e.what());
    return 1;
  }
  const auto& o = service.Options();
  // Behind the front server the ports speak plain HTTP; the front serves
  // HTTPS with the certificate below.
  const char* scheme = service.BehindFront() ? "http://" : "https://";
  std::cout << "syncora-cloud ready\n"
            << "  replication: " << scheme << o.host << ":" << service.ApiPort() << "/v1/\n"
            << "  upload:      " << scheme << o.host << ":" << service.ApiPort() << "/sync/\n"
            << "  update:      " << scheme << o.host << ":" << service.UpdatePort() << "/v1/\n"
            << "  download:    http://" << o.host << ":" << service.DownloadPort()
            << "/Arquivos/Update/syncora/\n"
            << "  CA file:     " << service.Tls().caFile << "\n"
            << "  certificate: " << service.Tls().certFile << "\n"
            << "  key:         " << service.Tls().keyFile << "\n"
            << "  data:        " << o.dataDir << "\n"
            << "  clients:     " << registry.All().size() << std::endl;

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log.Line(std::string("syncora-cloud: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", parando");
  service.Stop();
  log.Line("syncora-cloud: parado");
  return 0;
}
