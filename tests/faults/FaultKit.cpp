/*
 * Gives the fault tests a private MariaDB server per build tree that can be started, stopped,
 * restarted or killed, a loopback TCP forwarder that can be taken down and brought back, a
 * background writer of numbered statements, and a ledger that checks what the fake service
 * receives. Data flows from StatementWriter into sqllog, through the agent to the service
 * handlers, which call Ledger::Read, CheckPending and then Accept; after the run, CheckDelivery
 * and CheckArchive judge the whole history. FaultsDb::Start must run before any connection is
 * made, since on its first call it sets the connection environment and reloads the settings.
 */
#include "FaultKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/Settings.h"
#include "store/Connection.h"
#include "support/AgentProgram.h"
#include "support/TestCerts.h"
#include "support/TestDb.h"

#ifndef SYNCORA_SOURCE_DIR
#error "SYNCORA_SOURCE_DIR must name the source tree"
#endif
#ifndef SYNCORA_FAULTS_DB_DIR
#error "SYNCORA_FAULTS_DB_DIR must name the folder of the private server"
#endif

namespace syncora::test {
namespace {

// Wraps the text for sh in single quotes, turning each embedded quote into '\'' (close, escaped
// quote, reopen): it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The server's files, in the build tree of this program: every build
// directory has a server of its own, so two builds running these tests at the
// same time never meet. Socket only, no TCP port to collide with another,
// unless the agent is the Windows program (under Wine it reaches the server
// over TCP only): then a port derived from the folder, also one per build.
const std::string kDir = SYNCORA_FAULTS_DB_DIR;

// Zero means no TCP listener; otherwise a port from 35000 to 36999 taken from the hash of the
// server folder, so separate build folders usually get separate ports.
unsigned TcpPort() {
  if (!AgentUnderLauncher()) return 0;
  return 35000 + static_cast<unsigned>(std::hash<std::string>{}(kDir) % 2000);
}
// Data, socket and pid file all live under the per-build folder, so they never clash with another
// build's server.
const std::string kData = kDir + "/data";
const std::string kSocket = kDir + "/mysqld.sock";
const std::string kPidFile = kDir + "/mysqld.pid";

// --no-defaults keeps option files on the machine from changing how the client connects; it always
// reaches the server as root through the socket.
std::string Client() {
  return "mariadb --no-defaults --protocol=socket --socket=" + Quote(kSocket) + " -uroot";
}

// The server counts as running only when a query succeeds, not merely when its process exists.
bool Running() {
  return std::system((Client() + " -e 'SELECT 1' >/dev/null 2>&1").c_str()) == 0;
}

// True while the process exists and is not a zombie.
bool Alive(pid_t pid) {
  // The state letter follows the last ')', because the command name inside the parentheses may
  // itself hold spaces or parentheses; paren + 2 skips ") " to reach it, and a zombie counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Returns 0 when the pid file is missing or unreadable; callers treat 0 as no server.
pid_t ServerPid() {
  std::ifstream pidFile(kPidFile);
  pid_t pid = 0;
  return pidFile >> pid ? pid : 0;
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Ends the server with `signal` and waits until it is gone: its data files
// stay locked until then.
void EndServer(int signal) {
  // Waits up to 1200 × 50 ms = 60 s for the process to vanish, then removes the socket file so
  // Running() and the next start do not meet a stale one.
  if (const pid_t pid = ServerPid(); pid > 0 && Alive(pid)) {
    ::kill(pid, signal);
    for (int i = 0; i < 1200 && Alive(pid); ++i) Sleep(50);
  }
  ::unlink(kSocket.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// FaultsDb

void FaultsDb::Start() {
  // A server left by a run for the Linux program listens on no port.
  if (TcpPort() && Running() &&
      std::system(("mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P " +
                   std::to_string(TcpPort()) + " -uroot -e 'SELECT 1' >/dev/null 2>&1")
                      .c_str()) != 0)
    EndServer(SIGTERM);
  // Reached when no query succeeds, including after Stop or a SIGKILL from Crash; an existing data
  // folder is reused, so crash recovery runs on it.
  if (!Running()) {
    // mariadbd refuses to run as root unless told --user=root.
    const std::string user = ::getuid() == 0 ? " --user=root" : "";
    Capture("mkdir -p " + Quote(kDir));
    // A data folder without its mysql system schema is treated as a broken install: it is wiped
    // and initialised again.
    if (std::system(("test -d " + Quote(kData + "/mysql")).c_str()) != 0) {
      Capture("rm -rf " + Quote(kData) + " && mariadb-install-db --no-defaults --datadir=" +
              Quote(kData) + user + " --auth-root-authentication-method=normal --skip-test-db >" +
              Quote(kDir + "/install.log") + " 2>&1");
    }
    ::unlink(kSocket.c_str());
    // nohup and the trailing & let the shell return at once; readiness is then found by polling
    // rather than from this command.
    Capture("nohup mariadbd --no-defaults --datadir=" + Quote(kData) +
            " --socket=" + Quote(kSocket) +
            (TcpPort() ? " --bind-address=127.0.0.1 --port=" + std::to_string(TcpPort())
                       : std::string(" --skip-networking")) +
            " --pid-file=" + Quote(kPidFile) + user +
            " --max-allowed-packet=256M --innodb-buffer-pool-size=64M"
            " --innodb-flush-log-at-trx-commit=2 --log-error=" +
            Quote(kDir + "/mysqld.log") + " >/dev/null 2>&1 &");
    // Up to 600 × 50 ms = 30 s for the server to answer a query.
    for (int i = 0; i < 600 && !Running(); ++i) Sleep(50);
    if (!Running())
      throw std::runtime_error("the faults server did not start; see " + kDir + "/mysqld.log");
  }
  // Runs after every start, restarts included: the IF NOT EXISTS forms make creation repeatable,
  // and REVOKE followed by GRANT resets the agent user to exactly kAgentPrivileges each time.
  const std::string sql = std::string(SYNCORA_SOURCE_DIR) + "/scripts/sql/";
  Capture(Client() +
          " -e \"CREATE DATABASE IF NOT EXISTS comanda;"
          " CREATE USER IF NOT EXISTS 'norvik'@'localhost' IDENTIFIED BY '83069';"
          " REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'norvik'@'localhost';"
          " GRANT " +
          std::string(kAgentPrivileges) +
          " ON comanda.* TO 'norvik'@'localhost';"
          " CREATE USER IF NOT EXISTS '" +
          kSetupUser + "'@'localhost' IDENTIFIED BY '" + kSetupPassword +
          "';"
          " GRANT ALL PRIVILEGES ON *.* TO '" +
          kSetupUser + "'@'localhost' WITH GRANT OPTION; FLUSH PRIVILEGES;\" && " + Client() +
          " comanda <" + Quote(sql + "agent-tables.sql") + " && " + Client() + " comanda <" +
          Quote(sql + "restaurant.sql"));
  // Restarts come from the service's handlers while other threads connect:
  // the environment and the settings are changed only the first time, when
  // nothing else runs yet.
  // The tests reach it by its socket; the Windows program by its port.
  const char* socket = std::getenv("SYNCORA_DB_SOCKET");
  const char* port = std::getenv("SYNCORA_DB_PORT");
  const std::string wantedPort = TcpPort() ? std::to_string(TcpPort()) : std::string();
  // A missing SYNCORA_DB_PORT compares as the empty string, which equals wantedPort when TcpPort()
  // is 0; so once the values are set, later restarts skip this block.
  if (!socket || socket != kSocket || (port ? std::string(port) : std::string()) != wantedPort) {
    setenv("SYNCORA_DB_HOST", "localhost", 1);
    setenv("SYNCORA_DB_SOCKET", kSocket.c_str(), 1);
    if (TcpPort())
      setenv("SYNCORA_DB_PORT", wantedPort.c_str(), 1);
    else
      unsetenv("SYNCORA_DB_PORT");
    // Rereads the settings so connections opened from now on use the host, socket and port just
    // set.
    ReloadAppSettings();
  }
}

// Leaves the server down; only a later Start brings it back.
void FaultsDb::Stop() {
  EndServer(SIGTERM);
}

// SIGTERM lets the server shut down cleanly; Start then also reapplies the schema scripts and
// grants.
void FaultsDb::Restart() {
  EndServer(SIGTERM);
  Start();
}

// SIGKILL leaves the data files as after a crash, so the following Start goes through the server's
// crash recovery.
void FaultsDb::Crash() {
  EndServer(SIGKILL);
  Start();
}

// Runs before each test body of a FaultsDbTest fixture.
void FaultsDbTest::SetUp() {
  ResetAgentTables();
}

// ---------------------------------------------------------------------------
// PortForwarder

PortForwarder::PortForwarder(int targetPort) : target_(targetPort) {
  // Up binds port_ and then stores the port actually bound, so a port_ of zero becomes the one the
  // kernel chose, and later Up calls bind that same port again.
  Up();
}

// Order matters: timers are joined first so no pending Up can reopen the listener after Down;
// closing_ makes an accept that races the shutdown close its client; shutting every open socket
// wakes each relay's poll so the joins end.
PortForwarder::~PortForwarder() {
  std::vector<std::thread> timers;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock but joined outside it, because each timer thread calls Up, which
    // takes the same mutex.
    timers.swap(timers_);
  }
  for (auto& t : timers) t.join();
  Down();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& r : relays_) r.thread.join();
}

void PortForwarder::Up() {
  std::lock_guard lock(mutex_);
  // Already listening: a second Up is a no-op, so overlapping DownFor timers do not bind twice.
  if (listenFd_ >= 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  // getsockname reads back the bound port; the wake pipe is made anew on each Up because Down
  // closes both of its ends.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("forwarder: cannot listen on port " + std::to_string(port_));
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  // The acceptor gets the listening socket and the wake read end by value, so it keeps its own
  // copies after Down resets listenFd_.
  acceptor_ = std::thread([this, fd, wake = wake_[0]] { AcceptLoop(fd, wake); });
}

// Stops accepting only: relays already open keep running until either side ends.
void PortForwarder::Down() {
  std::thread acceptor;
  int fd = -1;
  int wake[2];
  {
    std::lock_guard lock(mutex_);
    if (listenFd_ < 0) return;
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    acceptor.swap(acceptor_);
    fd = listenFd_;
    wake[0] = wake_[0];
    wake[1] = wake_[1];
    listenFd_ = -1;
  }
  // The listener and both pipe ends are closed only after the join, so the acceptor never polls a
  // closed descriptor.
  acceptor.join();
  ::close(fd);
  ::close(wake[0]);
  ::close(wake[1]);
}

// For example DownFor(2000ms) refuses new connections for about 2 s; the timer thread calling Up
// is joined by the destructor.
void PortForwarder::DownFor(std::chrono::milliseconds duration) {
  Down();
  std::lock_guard lock(mutex_);
  timers_.emplace_back([this, duration] {
    std::this_thread::sleep_for(duration);
    Up();
  });
}

// poll waits without timeout; the wake pipe is checked before accept, so Down wins even when a
// client is waiting at the same moment.
void PortForwarder::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    if (closing_) {
      ::close(client);
      return;
    }
    // Relays that have ended no longer need the lock: joining them here is quick.
    relays_.remove_if([](RelayThread& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    // The client socket is recorded so the destructor can shut it down and end its relay.
    open_.insert(client);
    // The flag is shared between the relay thread and the list entry that the next accept reads
    // when pruning finished relays.
    auto done = std::make_shared<std::atomic<bool>>(false);
    relays_.push_back({std::thread([this, client, done] {
                         Relay(client);
                         done->store(true);
                       }),
                       done});
  }
}

// Each accepted client gets its own connection to the target on loopback; if that connect fails,
// the client is simply closed, which it sees as a dropped connection.
void PortForwarder::Relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(target_));
  if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    {
      std::lock_guard lock(mutex_);
      open_.insert(server);
    }
    // Both directions until each has ended; an end on one side is passed on
    // as an end of writing to the other.
    bool open[2] = {true, true};  // client->server, server->client
    const int from[2] = {client, server};
    const int to[2] = {server, client};
    char buffer[16384];
    // For example, when the client finishes sending, recv returns 0, the server side gets SHUT_WR,
    // and only server-to-client is polled until the server closes too.
    while (open[0] || open[1]) {
      pollfd fds[2];
      nfds_t n = 0;
      int which[2];
      for (int d = 0; d < 2; ++d)
        if (open[d]) {
          fds[n] = {from[d], POLLIN, 0};
          which[n++] = d;
        }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        const int d = which[i];
        // poll also reports a hangup as readiness, so a zero-length recv is how an end is noticed.
        const ssize_t got = ::recv(from[d], buffer, sizeof buffer, 0);
        if (got <= 0) {
          open[d] = false;
          ::shutdown(to[d], SHUT_WR);
          if (got < 0) failed = true;
          continue;
        }
        // Loops over partial sends; MSG_NOSIGNAL turns a vanished peer into an error instead of
        // SIGPIPE.
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t w =
              ::send(to[d], buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          sent += w;
        }
      }
      // Any receive or send error ends both directions at once.
      if (failed) break;
    }
  }
  // Both sockets leave open_ before closing; erasing a server of -1 is harmless, since it was
  // never inserted.
  std::lock_guard lock(mutex_);
  open_.erase(client);
  open_.erase(server);
  if (server >= 0) ::close(server);
  ::close(client);
}

// ---------------------------------------------------------------------------
// Statements and the writer

std::string Statement(int n) {
  // The only statement form the ledger recognises; n is the statement's capture number.
  return "update produtos set PRECO=" + std::to_string(n) + " where CODIGO=1";
}

// Inverse of Statement: "update produtos set PRECO=42 where CODIGO=1" gives 42, while "-3" or any
// other text gives nullopt; at most nine digits keeps stoi from overflowing.
std::optional<int> StatementNumber(const std::string& sql) {
  constexpr std::string_view kHead = "update produtos set PRECO=";
  constexpr std::string_view kTail = " where CODIGO=1";
  if (sql.size() <= kHead.size() + kTail.size() || sql.rfind(kHead, 0) != 0 ||
      sql.compare(sql.size() - kTail.size(), kTail.size(), kTail) != 0)
    return std::nullopt;
  const std::string digits = sql.substr(kHead.size(), sql.size() - kHead.size() - kTail.size());
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(digits);
}

// first_ is the number given to the first statement written.
StatementWriter::StatementWriter(unsigned seed, int first) : seed_(seed), first_(first) {}

StatementWriter::~StatementWriter() {
  Stop();
}

// Stop sets stop_ and joins; the destructor calls Stop, so the thread never outlives the writer.
void StatementWriter::Start() {
  thread_ = std::thread([this] { Run(); });
}

void StatementWriter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Writes bursts of one to four inserts with pauses of 10 to 49 ms; the seed makes the burst sizes
// and pauses repeat from run to run. Numbers are consecutive from first_, and written_ holds the
// highest one known to be stored.
void StatementWriter::Run() {
  std::mt19937 rng(seed_);
  std::unique_ptr<store::Connection> conn;
  int next = first_;
  while (!stop_) {
    const int burst = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < burst && !stop_; ++k) {
      const std::string sql = Statement(next);
      try {
        // The connection is made lazily and dropped on any error, so the insert after a restart
        // reconnects.
        if (!conn) conn = std::make_unique<store::Connection>();
        conn->Execute("insert into sqllog (SQLTEXT) values ('" + sql + "')");
        // next advances only once the row is known to be stored, so no number is skipped.
        written_ = next++;
        continue;
      } catch (const std::exception&) {
        conn.reset();
      }
      // The server went away during the insert: whether the row got in is
      // only known once it is back (the agent may have moved it already).
      for (int tries = 0; tries < 1200; ++tries) {
        try {
          store::Connection probe;
          const std::string where = " where SQLTEXT='" + sql + "'";
          const auto r = probe.Query("select (select count(*) from sqllog" + where +
                                     ") + (select count(*) from sqllogam" + where + ") n");
          if (r.AsInteger("n") > 0) written_ = next++;
          break;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
  }
}

// ---------------------------------------------------------------------------
// Ledger

std::optional<Ledger::Requisition> Ledger::Read(const RecordedRequest& r) {
  // The code comes from a codreq parameter at the start of the query or after '&':
  // "a=1&codreq=17&b=2" gives 17, while "xcodreq=5" is not matched. A missing or non-positive
  // code, bad JSON, or any Base64 SQL item that is not a numbered statement rejects the whole
  // requisition.
  Requisition req;
  const std::string key = "codreq=";
  size_t at = r.query.find(key);
  if (at != std::string::npos && (at == 0 || r.query[at - 1] == '&')) {
    at += key.size();
    const std::string code = r.query.substr(at, r.query.find('&', at) - at);
    req.code = std::strtoll(code.c_str(), nullptr, 10);
  }
  QJsonParseError error{};
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body), &error);
  if (req.code <= 0 || error.error != QJsonParseError::NoError || !doc.object()["sqls"].isArray()) {
    Violation("malformed requisition: " + r.target + " " + r.body.substr(0, 200));
    return std::nullopt;
  }
  for (const auto& item : doc.object()["sqls"].toArray()) {
    const auto sql =
        QByteArray::fromBase64(item.toObject()["SQL"].toString().toLatin1()).toStdString();
    const auto n = StatementNumber(sql);
    if (!n) {
      Violation("requisition " + std::to_string(req.code) +
                " carries an unknown statement: " + sql);
      return std::nullopt;
    }
    req.statements.push_back(*n);
  }
  return req;
}

// Called from the handler before Accept, while the requisition is still unanswered: it must be
// pending exactly once, not archived, and hold the same statements in COD order; unrecognised
// detail rows map to -1, so they never match.
void Ledger::CheckPending(const Requisition& req, bool packedLeftSqllog) {
  const std::string code = std::to_string(req.code);
  // A requisition accepted before may have been archived in part: its
  // archive failed halfway (the details moved, the requisition did not), and
  // it goes out again with what is left.
  bool acceptedBefore;
  {
    std::lock_guard lock(mutex_);
    acceptedBefore = acceptedCodes_.count(req.code) > 0;
  }
  try {
    store::Connection c;
    if (c.Query("select count(*) n from requisicoesapi where COD=" + code).AsInteger("n") != 1)
      Violation("requisition " + code + " sent while not pending");
    if (c.Query("select count(*) n from requisicoesapiam where COD=" + code).AsInteger("n") != 0)
      Violation("requisition " + code + " archived before its answer");
    std::vector<int> details;
    for (auto r = c.Query("select SQLTEXT from detrequisicoesapi where CODREQUISICAO=" + code +
                          " order by COD");
         !r.Eof(); r.Next())
      details.push_back(StatementNumber(r.AsString("SQLTEXT")).value_or(-1));
    if (details != req.statements)
      Violation("requisition " + code + " sent with other statements than it holds");
    if (!acceptedBefore &&
        c.Query("select count(*) n from detrequisicoesapiam where CODREQUISICAO=" + code)
                .AsInteger("n") != 0)
      Violation("statements of requisition " + code + " archived before its answer");
    // Only when the caller says packing moves statements out of sqllog do leftover sqllog rows
    // count as a violation.
    if (packedLeftSqllog &&
        c.Query("select count(*) n from sqllog s join detrequisicoesapi d on d.CODSQLLOG=s.COD "
                "where d.CODREQUISICAO=" +
                code)
                .AsInteger("n") != 0)
      Violation("statements of requisition " + code + " still in sqllog");
  } catch (const std::exception&) {
    // The server is being restarted: nothing to compare with.
  }
}

// seen_ is indexed by statement number, and delivered_ advances over the unbroken run from 1:
// accepting {1,2,4} gives 2, and a later {3} lifts it to 4. Numbers below 1 are ignored.
void Ledger::Accept(const Requisition& req) {
  std::lock_guard lock(mutex_);
  accepted_.push_back(req);
  acceptedCodes_.insert(req.code);
  for (int n : req.statements) {
    if (n < 1) continue;
    if (seen_.size() <= static_cast<size_t>(n)) seen_.resize(static_cast<size_t>(n) + 1, false);
    seen_[static_cast<size_t>(n)] = true;
  }
  while (static_cast<size_t>(delivered_) + 1 < seen_.size() &&
         seen_[static_cast<size_t>(delivered_) + 1])
    ++delivered_;
}

// The highest n for which every statement 1..n has been accepted.
int Ledger::Delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void Ledger::Violation(const std::string& text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(text);
}

// Replays the accepted requisitions in arrival order. Each must be strictly increasing, a first
// acceptance must be the next undelivered number, and a second acceptance counts as a repeat: with
// count 3, {1,2} then {2,3} returns 1 without a violation.
int Ledger::CheckDelivery(int count) {
  std::vector<Requisition> accepted;
  {
    std::lock_guard lock(mutex_);
    accepted = accepted_;
  }
  std::vector<int> times(static_cast<size_t>(count) + 1, 0);
  int delivered = 0;  // 1..delivered have all been accepted
  int repeats = 0;
  for (const auto& req : accepted) {
    if (!std::is_sorted(req.statements.begin(), req.statements.end()) ||
        std::adjacent_find(req.statements.begin(), req.statements.end()) != req.statements.end())
      Violation("requisition " + std::to_string(req.code) + " out of capture order");
    for (int n : req.statements) {
      if (n < 1 || n > count) {
        Violation("statement " + std::to_string(n) + " was never written");
        continue;
      }
      if (times[static_cast<size_t>(n)]++ > 0) {
        ++repeats;
      } else if (n != delivered + 1) {
        Violation("statement " + std::to_string(n) + " accepted before statement " +
                  std::to_string(delivered + 1));
      }
      if (n == delivered + 1)
        while (delivered < count && times[static_cast<size_t>(delivered) + 1] > 0) ++delivered;
    }
  }
  // Only the first statement never accepted is reported, not every gap.
  for (int n = 1; n <= count; ++n)
    if (times[static_cast<size_t>(n)] == 0) {
      Violation("statement " + std::to_string(n) + " never accepted");
      break;
    }
  return repeats;
}

// Every code found in either archive table must have been accepted by the fake service at some
// time.
void Ledger::CheckArchive() {
  std::set<int64_t> codes;
  for (const auto& c : Column("select distinct CODREQUISICAO from detrequisicoesapiam"))
    codes.insert(std::stoll(c));
  for (const auto& c : Column("select COD from requisicoesapiam")) codes.insert(std::stoll(c));
  std::lock_guard lock(mutex_);
  for (int64_t code : codes)
    if (!acceptedCodes_.count(code))
      violations_.push_back("requisition " + std::to_string(code) + " archived, never accepted");
}

std::vector<std::string> Ledger::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

int Ledger::AcceptedRequisitions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accepted_.size());
}

// ---------------------------------------------------------------------------
// The agent

bool PrepareAgent(UnattendedAgent& agent, const ScratchFolder& folder, const std::string& apiUrl,
                  const std::string& syncUrl) {
  // Fails early when the program or the token cannot be put in place.
  if (!agent.CopyInto(folder.Path()) || !agent.WriteToken(kFaultToken)) return false;
  // Points the agent's database host at loopback; the agent reads the file through
  // SYNCORA_HOST_SETUP.
  folder.Write("Host.ini", "IPSERVER=127.0.0.1\r\n");
  agent.Set("SYNCORA_HOST_SETUP", folder.File("Host.ini"));
  agent.Set("SYNCORA_API_URL", QString::fromStdString(apiUrl));
  // Without a sync URL the agent is given a port nothing listens on, so any full-synchronisation
  // upload fails.
  agent.Set("SYNCORA_SYNC_URL",
            QString::fromStdString(syncUrl.empty() ? "https://127.0.0.1:1/sync/" : syncUrl));
  // Nothing listens there: every update check fails and logs its line.
  agent.Set("SYNCORA_UPDATE_URL", "https://127.0.0.1:1/v1/");
  agent.Set("SYNCORA_CA_FILE", QString::fromStdString(TestCerts::CaFile()));
  return true;
}

// Gathers standard output, standard error and every file in the Log folder beside the program.
void ExpectNoSecrets(UnattendedAgent& agent) {
  const QByteArray out = agent.Output().toUtf8();
  const QByteArray err = agent.Errors();
  // The log files the agent wrote beside its program.
  QByteArray files;
  QDir logs(agent.Folder() + "/Log");
  for (const QString& name : logs.entryList(QDir::Files)) {
    QFile f(logs.filePath(name));
    if (f.open(QIODevice::ReadOnly)) files += f.readAll();
  }
  // Each secret is checked in each source separately, so a failure names both the secret and where
  // it leaked.
  for (const char* secret : {kFaultToken, "kt417093", "bm7zcejsEqe5SGY0GOan"}) {
    EXPECT_EQ(out.indexOf(secret), -1) << secret << " on standard output";
    EXPECT_EQ(err.indexOf(secret), -1) << secret << " on standard error";
    EXPECT_EQ(files.indexOf(secret), -1) << secret << " in the log files";
  }
}

// ---------------------------------------------------------------------------

HttpReply ConfigAnswer(const std::string& tempocriareq, const std::string& pacote) {
  // Only tempocriareq and pacote vary; both are spliced into the JSON unescaped, so callers pass
  // plain digits such as "50" and "5".
  HttpReply r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"tempocriareq":")" + tempocriareq +
           R"(","tempoenviaeq":"1000","tempoconsultareq":"1000","pacote":")" + pacote +
           R"(","msgretorno":"OK","banco":"nuvem_faults","conectbanco":"true","errobanco":""})";
  return r;
}

}  // namespace syncora::test
