// Picture of the main window for the README (scripts/screenshot.sh). The
// window starts the way the program starts it, against the private MariaDB,
// and its first configuration poll is answered by an HTTPS test service on
// loopback, so the first tab shows what a user sees once the agent is
// connected.
//
//   syncora_screenshot <out.png>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "app/AgentWindow.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "support/TestCerts.h"
#include "support/TestDb.h"
#include "support/TestHttpServer.h"

namespace {

bool WriteFile(const QString& path, const QByteArray& content) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace syncora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  test::EnsureTestDb();
  QTemporaryDir dir;
  test::TestHttpServer service;
  service.setHandler(
      "GET", "/v1/config/pegardados",
      test::HttpReply{
          200,
          {{"Content-Type", "application/json"}},
          R"({"tempocriareq":"60000","tempoenviaeq":"1000","tempoconsultareq":"2000","pacote":"50",)"
          R"("msgretorno":"OK","banco":"comanda_nuvem","conectbanco":"true","errobanco":""})"});
  service.start();
  const std::string base = service.url("/");
  if (!dir.isValid() || !WriteFile(dir.filePath("HostSetup.ini"), "IPSERVER=127.0.0.1\r\n") ||
      !WriteFile(dir.filePath("Setup.ini"), "[APIREPLICADOR]\r\nTOKEN=DEMO-TOKEN\r\n")) {
    std::fprintf(stderr, "cannot write the setup files\n");
    return 1;
  }
  setenv("SYNCORA_HOST_SETUP", dir.filePath("HostSetup.ini").toLocal8Bit().constData(), 1);
  setenv("SYNCORA_API_URL", (base + "v1/").c_str(), 1);
  setenv("SYNCORA_SYNC_URL", (base + "sync/").c_str(), 1);
  setenv("SYNCORA_UPDATE_URL", (base + "upd/v1/").c_str(), 1);
  setenv("SYNCORA_CA_FILE", test::TestCerts::CaFile().c_str(), 1);
  unsetenv("SYNCORA_UNATTENDED");
  ReloadAppSettings();

  app::AgentWindow program(dir.path());
  program.Start();
  app::Agent& agent = program.Core();
  agent.timerChecaAtualizacao().SetEnabled(false);
  agent.timerConexaoAPI().SetEnabled(false);
  agent.timerConexaoAPITimer();
  if (!WaitForWorkers(60000)) {
    std::fprintf(stderr, "the configuration poll did not end\n");
    return 1;
  }
  agent.timerCriaRequisicoes().SetEnabled(false);
  program.Window().show();
  QApplication::processEvents();
  if (!program.Window().grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}
