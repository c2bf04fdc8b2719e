#pragma once
// Pieces of the fault tests: a MariaDB server of this program's own (restarted
// at will without disturbing other test programs), a loopback port that can go
// down and come back on the same number, the set-up of the real program (a
// support/UnattendedAgent), a writer that plays Comandex, and the
// service-side ledger of what the agent delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ScratchFolder.h"
#include "support/TestHttpServer.h"
#include "support/UnattendedAgent.h"

namespace syncora::test {

// A MariaDB server of this build directory's own, on a socket only, with the
// schema of scripts/sql/. Start() (idempotent) points SYNCORA_DB_* of this
// process, and of the children it starts, at it. It keeps running after the
// tests, like the other private servers.
class FaultsDb {
 public:
  static void Start();
  static void Stop();
  // Clean stop and start (about two seconds).
  static void Restart();
  // The server process killed without warning, then started again: crash recovery.
  static void Crash();
};

// Fixture of the tests that only need the database: the private server, and
// the agent's tables emptied before every test.
class FaultsDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FaultsDb::Start(); }
  void SetUp() override;
};

// Listens on a fixed loopback port and relays every connection, byte for byte,
// to `target` (TLS passes through untouched). Down() closes the listener:
// new connections are refused, as by a service that is not running; Up()
// listens again on the same port. Connections already open keep going.
class PortForwarder {
 public:
  explicit PortForwarder(int targetPort);
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  int port() const { return port_; }
  void Down();
  void Up();
  // Down now, Up again after `duration`, without blocking the caller.
  void DownFor(std::chrono::milliseconds duration);

 private:
  void Listen();
  void AcceptLoop(int listenFd, int wakeFd);
  void Relay(int client);

  int target_;
  int port_ = 0;
  std::mutex mutex_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  struct RelayThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<RelayThread> relays_;
  std::set<int> open_;
  std::vector<std::thread> timers_;
  bool closing_ = false;
};

// The statements the writer records: "update produtos set PRECO=<n> where
// CODIGO=1", numbered from 1 in the order they are captured.
std::string Statement(int n);
// The number of a statement of that form; nullopt for anything else.
std::optional<int> StatementNumber(const std::string& sql);

// Plays Comandex: appends numbered statements to sqllog, a few at a time at an
// uneven pace, until stopped. A statement whose insert failed (the server went
// away) is written again only when it did not reach the table.
class StatementWriter {
 public:
  explicit StatementWriter(unsigned seed, int first = 1);
  ~StatementWriter();
  void Start();
  void Stop();
  // The number of the last statement written.
  int Written() const { return written_; }

 private:
  void Run();
  unsigned seed_;
  int first_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

// What the replication service saw, kept by its request handler.
class Ledger {
 public:
  struct Requisition {
    int64_t code = 0;
    std::vector<int> statements;  // numbers, in body order
  };

  // Reads a shipping request: the code from "codreq" and the statement
  // numbers from the Base64 body. A malformed request is a violation.
  std::optional<Requisition> Read(const RecordedRequest& r);
  // Checks, against the local database, that the requisition is still pending
  // and complete while its answer has not been given: its row and its
  // statements are in the outbox, in the body's order, and none is archived
  // unless the code was accepted before.
  // With `packedLeftSqllog`, its statements must also have left sqllog. A
  // database that cannot be reached (being restarted) skips the check.
  void CheckPending(const Requisition& req, bool packedLeftSqllog);
  // The service answered this requisition with a clean 200.
  void Accept(const Requisition& req);
  void Violation(const std::string& text);

  // Every statement 1..count accepted at least once, and never one before all
  // lower ones had been; returns the number of repeated deliveries.
  int CheckDelivery(int count);
  // Every archived requisition and detail row belongs to an accepted code.
  void CheckArchive();
  std::vector<std::string> Violations() const;
  int AcceptedRequisitions() const;
  // How many statements from 1 on have all been accepted.
  int Delivered() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Requisition> accepted_;
  std::set<int64_t> acceptedCodes_;
  std::vector<bool> seen_;
  int delivered_ = 0;
  std::vector<std::string> violations_;
};

// The client's token in the fault tests' Setup.ini.
constexpr const char* kFaultToken = "TKN-5d41402abc4b2a76b9719d911017c592";

// Readies the fault tests' agent: copied into `folder` with Setup.ini
// (kFaultToken) and the host's setup beside it, its replication service at
// `apiUrl`, its upload service at `syncUrl` (empty: unreachable) and an update
// service that never answers. False when the copy failed.
bool PrepareAgent(UnattendedAgent& agent, const ScratchFolder& folder, const std::string& apiUrl,
                  const std::string& syncUrl = {});
// Neither the client's token nor the service password (plain or as the Basic
// credentials) appears on the agent's standard output, standard error or in
// its log files (Log/ beside the program).
void ExpectNoSecrets(UnattendedAgent& agent);

// The configuration answer with a complete set of parameters.
HttpReply ConfigAnswer(const std::string& tempocriareq, const std::string& pacote);

}  // namespace syncora::test
