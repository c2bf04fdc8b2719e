// The real Syncora program as child processes: one ordinary instance at a
// time, the instance the self-update starts with "UPDATE" beside it, and the
// refusal off the server. Unattended, the children write their surface lines
// to standard output, which is how the tests see what each one did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <memory>

#include "support/AgentProgram.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"
#include "support/Wait.h"

#ifndef SYNCORA_EXE
#error "SYNCORA_EXE must name the built program"
#endif

namespace syncora::test {
namespace {

// The last surface line of a complete start-up.
constexpr const char* kStartedUp = "btSincronizar\tdisabled";
constexpr int kDeadlineMs = 60000;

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

// One running copy of the program. Ended with SIGKILL when still running at
// the end: "Fechar" cannot be reached from outside.
class Agent {
 public:
  Agent(const QProcessEnvironment& env, const QStringList& args) {
    process_.setProcessEnvironment(env);
    StartAgent(process_, AgentProgramPath(SYNCORA_EXE), args);
  }
  ~Agent() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kDeadlineMs);
    }
  }

  // Reads its output until this line has appeared; false when the program
  // ended first or the deadline passed.
  bool WaitForLine(const QString& line) {
    WaitUntil(
        [&] {
          Read();
          return Lines().contains(line) || process_.state() == QProcess::NotRunning;
        },
        std::chrono::milliseconds(kDeadlineMs));
    Read();
    return Lines().contains(line);
  }
  // Waits for the end; true when it ended by itself.
  bool WaitForEnd() {
    const bool ended = process_.waitForFinished(kDeadlineMs);
    Read();
    return ended;
  }
  bool Running() const { return process_.state() == QProcess::Running; }
  int ExitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus ExitStatus() const { return process_.exitStatus(); }
  QString Output() const { return QString::fromUtf8(out_); }
  QStringList Lines() const { return Output().split('\n', Qt::SkipEmptyParts); }
  // Takes what it has written so far.
  void Read() { out_ += process_.readAllStandardOutput(); }

 private:
  QProcess process_;
  QByteArray out_;
};

class Program : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Qt refuses a runtime folder that others may read.
    QFile::setPermissions(runtime_.Path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteHostSetup("IPSERVER=127.0.0.1\r\n");
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(ClosedPort());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("SYNCORA_UNATTENDED", "yes");
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.insert("XDG_RUNTIME_DIR", runtime_.Path());
    env_.insert("SYNCORA_HOST_SETUP", runtime_.File("HostSetup.ini"));
    env_.insert("SYNCORA_API_URL", "https://" + closed + "/v1/");
    env_.insert("SYNCORA_SYNC_URL", "https://" + closed + "/sync/");
    env_.insert("SYNCORA_UPDATE_URL", "https://" + closed + "/upd/v1/");
    env_.insert("SYNCORA_DOWNLOAD_URL", "http://" + closed + "/download/");
  }
  void WriteHostSetup(const QByteArray& content) { runtime_.Write("HostSetup.ini", content); }
  std::unique_ptr<Agent> Start(const QStringList& args = {}) {
    return std::make_unique<Agent>(env_, args);
  }
  // Expects a program that ended by itself with code 0.
  static void ExpectEndedWithZero(Agent& a) {
    ASSERT_TRUE(a.WaitForEnd());
    EXPECT_EQ(a.ExitStatus(), QProcess::NormalExit);
    EXPECT_EQ(a.ExitCode(), 0);
  }

  ScratchFolder runtime_;  // private XDG_RUNTIME_DIR: the instance locks live here
  QProcessEnvironment env_;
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
  ASSERT_TRUE(first->WaitForLine(kStartedUp)) << first->Output().toStdString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = Start(c.args);
    if (c.runs) {
      // Its whole start-up, then its message loop: the configuration poll
      // finds no token beside the executable.
      EXPECT_TRUE(second->WaitForLine(kStartedUp)) << second->Output().toStdString();
      EXPECT_TRUE(second->WaitForLine("lbCliente\tToken inválido!"))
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
  first.reset();
  auto next = Start();
  EXPECT_TRUE(next->WaitForLine(kStartedUp)) << next->Output().toStdString();
}

TEST_F(Program, OrdinaryStartWhileAnUpdatedInstanceRuns) {
  auto updated = Start({"UPDATE"});
  ASSERT_TRUE(updated->WaitForLine(kStartedUp)) << updated->Output().toStdString();
  auto ordinary = Start();
  const bool ended = ordinary->WaitForEnd();
  updated->Read();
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
