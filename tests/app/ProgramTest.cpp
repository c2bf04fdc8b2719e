// The real Syncora program as child processes: one ordinary instance at a
// time, the instance the self-update starts with "UPDATE" beside it, and the
// refusal off the server. Unattended, the children write their surface lines
// to standard output, which is how the tests see what each one did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <memory>

#include "support/ScratchFolder.h"
#include "support/TestDb.h"
#include "support/UnattendedAgent.h"

#ifndef SYNCORA_PROGRAM
#error "SYNCORA_PROGRAM must name the built program"
#endif

namespace syncora::test {
namespace {

// The last surface line of a complete start-up.
constexpr const char* kStartedUp = "btSincronizar\tdisabled";
constexpr std::chrono::seconds kDeadline{60};

// A loopback port on which nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class Program : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    WriteHostSetup("IPSERVER=127.0.0.1\r\n");
    closed_ = QStringLiteral("127.0.0.1:%1").arg(ClosedPort());
  }
  void WriteHostSetup(const QByteArray& content) { runtime_.Write("HostSetup.ini", content); }
  // One instance of the program as built, started; killed (SIGKILL) when
  // still running at the end: "Fechar" cannot be reached from outside.
  std::unique_ptr<UnattendedAgent> Start(const QStringList& args = {}) {
    auto agent = std::make_unique<UnattendedAgent>(SYNCORA_PROGRAM);
    agent->SetRuntimeFolder(runtime_.Path());
    agent->Set("SYNCORA_HOST_SETUP", runtime_.File("HostSetup.ini"));
    agent->Set("SYNCORA_API_URL", "https://" + closed_ + "/v1/");
    agent->Set("SYNCORA_SYNC_URL", "https://" + closed_ + "/sync/");
    agent->Set("SYNCORA_UPDATE_URL", "https://" + closed_ + "/upd/v1/");
    agent->Set("SYNCORA_DOWNLOAD_URL", "http://" + closed_ + "/download/");
    EXPECT_TRUE(agent->Start(args));
    return agent;
  }
  // Expects a program that ended by itself with code 0.
  static void ExpectEndedWithZero(UnattendedAgent& a) {
    ASSERT_TRUE(a.WaitForEnd(kDeadline));
    EXPECT_EQ(a.ExitStatus(), QProcess::NormalExit);
    EXPECT_EQ(a.ExitCode(), 0);
  }

  ScratchFolder runtime_;  // private XDG_RUNTIME_DIR: the instance locks live here
  QString closed_;         // where nothing listens
};

TEST_F(Program, FirstArgumentDecidesAboutTheInstanceMutex) {
  struct Case {
    const char* name;
    QStringList args;
    bool runs;  // beside a running ordinary instance
  } cases[] = {
      {"ordinary", {}, false},
      {"UPDATE", {"UPDATE"}, true},
      {"update in lower case", {"update"}, false},
      {"UPDATE after a blank", {" UPDATE"}, false},
      {"UPDATE as second argument", {"x", "UPDATE"}, false},
  };
  auto first = Start();
  ASSERT_TRUE(first->WaitForLine(kStartedUp, kDeadline)) << first->Output().toStdString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = Start(c.args);
    if (c.runs) {
      // Its whole start-up, then its message loop: the configuration poll
      // finds no token beside the executable.
      EXPECT_TRUE(second->WaitForLine(kStartedUp, kDeadline)) << second->Output().toStdString();
      EXPECT_TRUE(second->WaitForLine("lbCliente\tToken inválido!", kDeadline))
          << second->Output().toStdString();
      EXPECT_TRUE(second->Running());
    } else {
      // It ends before any window exists: not one surface line.
      ExpectEndedWithZero(*second);
      EXPECT_EQ(second->Output(), "");
    }
  }
  EXPECT_TRUE(first->Running());

  // An instance that ended without releasing the mutex does not block the next.
  first->Kill();
  auto next = Start();
  EXPECT_TRUE(next->WaitForLine(kStartedUp, kDeadline)) << next->Output().toStdString();
}

TEST_F(Program, OrdinaryStartWhileAnUpdatedInstanceRuns) {
  auto updated = Start({"UPDATE"});
  ASSERT_TRUE(updated->WaitForLine(kStartedUp, kDeadline)) << updated->Output().toStdString();
  auto ordinary = Start();
  const bool ended = ordinary->WaitForEnd(kDeadline);
  ASSERT_TRUE(ended) << "ordinary:\n"
                     << ordinary->Output().toStdString() << "updated:\n"
                     << updated->Output().toStdString();
  EXPECT_EQ(ordinary->ExitStatus(), QProcess::NormalExit);
  EXPECT_EQ(ordinary->ExitCode(), 0);
  // Its start-up ran in full before it found the updated instance.
  const QStringList lines = ordinary->Lines();
  EXPECT_TRUE(lines.contains("lbVersao\tV.2023.06.01")) << ordinary->Output().toStdString();
  EXPECT_TRUE(lines.contains("lbConexao\tConectando com o servidor da API..."));
  EXPECT_TRUE(lines.contains(kStartedUp));
  EXPECT_TRUE(updated->Running());
}

TEST_F(Program, StartOffTheServerWarnsAndEnds) {
  WriteHostSetup("IPSERVER=10.0.0.1\r\n");
  auto agent = Start();
  ExpectEndedWithZero(*agent);
  const QStringList lines = agent->Lines();
  EXPECT_TRUE(
      lines.contains("warning\tO replicador só pode ser aberto no servidor do Comandex!\tOK"))
      << agent->Output().toStdString();
  EXPECT_FALSE(lines.contains(kStartedUp));
}

}  // namespace
}  // namespace syncora::test
