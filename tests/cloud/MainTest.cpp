// The syncora-cloud program itself: it tells where it listens and which
// authority to trust, serves, and stops cleanly on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CloudFixture.h"
#include "support/ScratchFolder.h"

namespace cloudtest {
namespace {

// Handle on a started service: its pid, and the read end of the pipe that the child's standard
// output was redirected to.
struct Child {
  pid_t pid = -1;
  std::FILE* out = nullptr;
};

// Writes a one-client clients file into dataDir, then forks. The child points its standard output
// at the pipe and execs the service binary with every port 0 and the fixture's socket and TLS
// files. The parent keeps only the read end. Returns a Child with pid -1 when the pipe cannot be
// made, and a failed exec ends the child with status 127.
Child StartCloud(const std::string& dataDir) {
  // The clients file holds tokens: its owner's alone.
  const std::string clients = dataDir + "/clientes.ini";
  std::ofstream(clients) << "[T-main-hV3kQ9zL2xW7pN4mB8]\nbanco=nuvem_main\n";
  // Replace rather than add, so the file is owner read/write only; the option parser refuses a
  // clients file that others may read (see the "chmod 600" check in RegistryTest).
  std::filesystem::permissions(
      clients, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // Whatever the test runner ignores, the program starts as from a terminal.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Built in the child, so their c_str() pointers stay valid through the execl call.
    std::string socket = TestDb().socket;
    std::string state = DbName("main_estado");
    ::execl(SYNCORA_CLOUD_BINARY, SYNCORA_CLOUD_BINARY, "--data", dataDir.c_str(), "--api-port",
            "0", "--update-port", "0", "--download-port", "0", "--db-socket", socket.c_str(),
            "--state-db", state.c_str(), "--clients", clients.c_str(), "--cert",
            Cloud().Tls().certFile.c_str(), "--key", Cloud().Tls().keyFile.c_str(), "--ca",
            Cloud().Tls().caFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent closes its copy of the write end, so fgets reaches end of file once the child's
  // output closes instead of blocking forever.
  return {pid, ::fdopen(fds[0], "r")};
}

TEST(MainTest, PrintsItsAddressesServesAndStopsCleanlyOnSignal) {
  // Each signal gets its own data folder and its own process.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    const syncora::test::ScratchFolder data;
    const std::string dataDir = data.Path().toStdString();
    Child c = StartCloud(dataDir);
    ASSERT_GT(c.pid, 0);
    std::string printed, line;
    int apiPort = 0;
    char buf[512];
    // Every port is given as 0, so the API port is known only from the printed banner; reading
    // stops at the "CA file:" line.
    while (std::fgets(buf, sizeof buf, c.out)) {
      line = buf;
      printed += line;
      if (auto at = line.find("replication: https://127.0.0.1:"); at != std::string::npos)
        apiPort = std::atoi(line.c_str() + at + 31);
      if (line.find("CA file:") != std::string::npos) break;
    }
    EXPECT_NE(printed.find("CA file:     " + Cloud().Tls().caFile), std::string::npos) << printed;
    EXPECT_NE(printed.find("/sync/"), std::string::npos) << printed;
    ASSERT_GT(apiPort, 0) << printed;

    // Only an answer is needed, verified against the fixture's CA; the expected 401 still shows
    // that the TLS listener is up and answering.
    httplib::SSLClient cli("127.0.0.1", apiPort);
    cli.set_ca_cert_path(Cloud().Tls().caFile.c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/v1/config/pegardados?token=T-main-hV3kQ9zL2xW7pN4mB8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);

    ::kill(c.pid, sig);
    // The child restored SIG_DFL for both signals, so WIFEXITED with status 0 shows the service
    // handled the signal and returned normally rather than being killed by it.
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::fclose(c.out);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace cloudtest
