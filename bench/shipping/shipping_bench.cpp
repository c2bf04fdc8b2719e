// Times the local half of one shipping run (everything but the HTTP request)
// against the server making the same copy by itself, on the same data.
//
// Ours, as Shipping::ShippingRun does it: pending check, selection of the
// captured statements, the requisition row, its details (one array-bound
// batch), ArquivarSqlLog, the second pending check, the read of the
// requisition's statements and the JSON body.
// Server: the highest COD of sqllog, the requisition row, then
//   INSERT INTO detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG)
//     SELECT <cod>,SQLTEXT,COD FROM sqllog WHERE COD <= <highest>
// and the same ArquivarSqlLog.
// Every repetition starts from the same data (refilled from a seed table on the
// server), the two sides take turns going first, and the figures are medians.
//
//   bench_shipping [--sizes 1000,10000,100000,1000000] [--reps R]
//   bench_shipping --drain-gb 1     (a 1 GB backlog drained, see Drain)
//
// Works on the database "comanda" of the server named by SYNCORA_DB_SOCKET /
// SYNCORA_DB_HOST / SYNCORA_DB_PORT (see run.sh). It empties sqllog, the outbox
// and the three archives before every repetition: never point it at a database
// whose rows matter.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/Outbox.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using syncora::store::Connection;

// The set-up account of the private servers (scripts/db.sh): emptying tables
// and making the seed need more than the agent's own grants.
syncora::store::ConnectionParams SetupParams() {
  auto params = syncora::store::ConnectionParams::FromSettings();
  params.user = "syncora_setup";
  params.password = "preparo-5210";
  return params;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

int64_t Count(Connection& conn, const std::string& table) {
  auto r = conn.Query("SELECT COUNT(*) AS N FROM " + table);
  return r.AsInteger("N");
}

// Captured statements of a busy evening, about 150 bytes on average, made on
// the server once and kept: items ordered and changed, orders closed, payments,
// price changes. Texts are stored in the server's default character set like
// Comandex's own, accents included.
constexpr const char* kSeedTable = "shipbench_seed";

void EnsureSeed(Connection& conn, int64_t rows) {
  conn.Execute(std::string("CREATE TABLE IF NOT EXISTS ") + kSeedTable +
               " (ID INT NOT NULL PRIMARY KEY, SQLTEXT LONGTEXT) ENGINE=InnoDB");
  if (Count(conn, kSeedTable) >= rows) return;
  std::fprintf(stderr, "making %lld seed statements...\n", static_cast<long long>(rows));
  conn.Execute(std::string("TRUNCATE TABLE ") + kSeedTable);
  // The literals below are UTF-8; the server converts them into the column's
  // character set.
  conn.Execute("SET NAMES utf8mb4");
  conn.Execute(
      std::string("INSERT INTO ") + kSeedTable +
      " (ID, SQLTEXT) SELECT seq, CASE seq % 5"
      " WHEN 0 THEN CONCAT('UPDATE itenspedido SET QUANTIDADE = ', 1 + seq % 4,"
      "   '.000, UNITARIO = ', 5 + seq % 85, '.90, OBS = ''sem cebola, molho à parte,"
      " trazer com a bebida'' WHERE CODIGO = ', 1000000 + seq, ' AND PEDIDO = ',"
      "   50000 + seq DIV 7, ';')"
      " WHEN 1 THEN CONCAT('INSERT INTO itenspedido (PEDIDO, PRODUTO, QUANTIDADE,"
      " UNITARIO, OBS) VALUES (', 50000 + seq DIV 7, ', ', 1 + seq % 8, ', 1.000, ',"
      "   5 + seq % 85, '.50, ''bem passado, sem sal, fritas à parte'');')"
      " WHEN 2 THEN CONCAT('UPDATE pedidos SET TOTAL = ', 40 + seq % 400, '.30,"
      " FECHAMENTO = ''', DATE_ADD('2023-06-01 18:00:00', INTERVAL seq SECOND),"
      "   ''', GARCOM = ''João Batista'', OBS = ''conta dividida em ', 2 + seq % 3,"
      "   ''' WHERE CODIGO = ', 50000 + seq DIV 7, ';')"
      " WHEN 3 THEN CONCAT('INSERT INTO pagamentos (CODIGO, PEDIDO, FORMA, VALOR,"
      " DATAHORA) VALUES (', 700000 + seq, ', ', 50000 + seq DIV 7, ', ''',"
      "   ELT(1 + seq % 5, 'DINHEIRO', 'DEBITO', 'CREDITO', 'PIX', 'VALE'), ''', ',"
      "   40 + seq % 400, '.30, ''', DATE_ADD('2023-06-01 18:00:00', INTERVAL seq SECOND),"
      "   ''');')"
      " ELSE CONCAT('UPDATE produtos SET PRECO = ', 10 + seq % 90, '.00, DESCRICAO = ',"
      "   '''Pão de queijo (porção)'', GRUPO = ''ENTRADAS'', ATIVO = ''S'', ALTERADO = ''',"
      "   DATE_ADD('2023-06-01 18:00:00', INTERVAL seq SECOND), ''' WHERE CODIGO = ',"
      "   1 + seq % 8, ';')"
      " END FROM seq_1_to_" +
      std::to_string(rows));
}

// Each repetition starts from the same state: N statements in sqllog with COD
// 1..N, an empty outbox and empty archives.
void Restore(Connection& conn, int64_t n) {
  conn.Execute(
      "TRUNCATE TABLE sqllog; TRUNCATE TABLE sqllogam; TRUNCATE TABLE requisicoesapi;"
      " TRUNCATE TABLE requisicoesapiam; TRUNCATE TABLE detrequisicoesapi;"
      " TRUNCATE TABLE detrequisicoesapiam");
  conn.Execute(std::string("INSERT INTO sqllog (SQLTEXT) SELECT SQLTEXT FROM ") + kSeedTable +
               " WHERE ID <= " + std::to_string(n) + " ORDER BY ID");
}

// What a repetition left must be what a shipping run leaves, or the figure
// measured something else.
void Check(Connection& conn, int64_t n, const char* who) {
  const int64_t left = Count(conn, "sqllog");
  const int64_t archived = Count(conn, "sqllogam");
  const int64_t details = Count(conn, "detrequisicoesapi");
  const int64_t requisitions = Count(conn, "requisicoesapi");
  if (left != 0 || archived != n || details != n || requisitions != 1) {
    std::ostringstream s;
    s << who << ": sqllog " << left << ", sqllogam " << archived << ", detrequisicoesapi "
      << details << ", requisicoesapi " << requisitions << " (expected 0, " << n << ", " << n
      << ", 1)";
    throw std::runtime_error(s.str());
  }
}

// The length the requisition body of sqllog's first n statements must have:
// the fragments and each statement's Base64 text. Texts read back in another
// character set than they were stored in would differ here.
size_t ExpectedBodyBytes(Connection& conn, int64_t n) {
  auto r = conn.Query("SELECT SUM(4 * CEIL(LENGTH(SQLTEXT) / 3)) AS B FROM sqllogam WHERE COD <= " +
                      std::to_string(n));
  return static_cast<size_t>(r.AsInteger("B")) + 10 + 2 + 9 * static_cast<size_t>(n) - 1 +
         2 * static_cast<size_t>(n);
}

// CPU seconds spent by this program, and by the server when run.sh names its
// process (SHIPBENCH_SERVER_PID): on a machine shared with other work the wall
// time swings with the load, the CPU time much less.
double ClientCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ServerCpu() {
  static const char* pid = std::getenv("SHIPBENCH_SERVER_PID");
  if (!pid || !*pid) return 0;
  std::FILE* f = std::fopen((std::string("/proc/") + pid + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[1024] = {};
  const size_t got = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[got] = 0;
  // The fields after the command name, which is in parentheses and may hold
  // blanks: state, then utime and stime as the 12th and 13th.
  const char* p = std::strrchr(line, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Mark {
  Clock::time_point wall;
  double client;
  double server;
};

Mark Now() {
  return {Clock::now(), ClientCpu(), ServerCpu()};
}

// One step of a run: wall seconds, and CPU seconds of this program and of the
// server.
struct Step {
  double wall = 0, client = 0, server = 0;
};

Step Between(const Mark& a, const Mark& b) {
  return {Seconds(a.wall, b.wall), b.client - a.client, b.server - a.server};
}

// Our run: pack (pending check, selection, requisition, details), archive
// (ArquivarSqlLog), read (second pending check, the requisition's statements),
// body (the JSON text).
struct OurRun {
  Step total, pack, archive, read, body;
  size_t bodyBytes = 0;
};

OurRun RunOurs(int64_t n) {
  namespace service = syncora::service;
  OurRun r;
  const Mark m0 = Now();
  Connection conn;
  service::Outbox outbox(conn);
  // One requisition of n statements, whatever their size.
  outbox.SetMaxRequisitionBytes(SIZE_MAX);
  if (outbox.PendingRequisition()) throw std::runtime_error("ours: a requisition is pending");
  const auto batch = service::ParseBatchSize(std::to_string(n));
  const std::optional<int32_t> last = outbox.PackRequisition(batch);
  if (!last || *last != n) throw std::runtime_error("ours: packed up to a wrong COD");
  const Mark m1 = Now();
  syncora::store::ArquivarSqlLog(*last);
  const Mark m2 = Now();
  const auto pending = outbox.PendingRequisition();
  if (!pending) throw std::runtime_error("ours: the new requisition is not pending");
  const std::vector<std::string> statements = outbox.Statements(*pending);
  const Mark m3 = Now();
  const std::string body = service::BuildRequisitionBody(statements);
  const Mark m4 = Now();
  if (statements.size() != static_cast<size_t>(n)) {
    throw std::runtime_error("ours: read back a wrong number of statements");
  }
  r.pack = Between(m0, m1);
  r.archive = Between(m1, m2);
  r.read = Between(m2, m3);
  r.body = Between(m3, m4);
  r.total = Between(m0, m4);
  r.bodyBytes = body.size();
  return r;
}

// The server's copy. The bound is read first and the copy stays under it, as
// a shipping run's ArquivarSqlLog does: statements Comandex adds meanwhile are
// neither copied nor archived.
struct ServerRun {
  Step total, copy, archive;
};

ServerRun RunServer(int64_t n) {
  ServerRun r;
  const Mark m0 = Now();
  Connection conn;
  const int64_t last = conn.Query("SELECT MAX(COD) AS L FROM sqllog").AsInteger("L");
  if (last != n) throw std::runtime_error("server: sqllog ends at a wrong COD");
  const int64_t requisition =
      conn.Insert("insert into requisicoesapi (DATAHORA) values (:datahora);",
                  {{"datahora", std::string("2023-06-01 21:00:00")}});
  conn.Execute("INSERT INTO detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) SELECT " +
               std::to_string(requisition) +
               ",SQLTEXT,COD FROM sqllog WHERE COD <= " + std::to_string(last));
  const Mark m1 = Now();
  syncora::store::ArquivarSqlLog(static_cast<int32_t>(last));
  const Mark m2 = Now();
  r.copy = Between(m0, m1);
  r.archive = Between(m1, m2);
  r.total = Between(m0, m2);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Samples of one figure over the repetitions.
struct Samples {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Median() const { return ::Median(v); }
  double Min() const { return *std::min_element(v.begin(), v.end()); }
  double Max() const { return *std::max_element(v.begin(), v.end()); }
};

struct StepSamples {
  Samples wall, client, server;
  void Add(const Step& s) {
    wall.Add(s.wall);
    client.Add(s.client);
    server.Add(s.server);
  }
};

struct SizeResult {
  int64_t n = 0;
  int reps = 0;
  StepSamples ours, pack, archive, read, body;
  StepSamples server, copy, serverArchive;
  size_t bodyBytes = 0;
};

int DefaultReps(int64_t n) {
  if (n <= 10000) return 9;
  if (n <= 100000) return 7;
  return 5;
}

std::vector<int64_t> ParseSizes(const std::string& text) {
  std::vector<int64_t> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    char* end = nullptr;
    const long long v = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end || v < 1 || v > 2147483647) {
      throw std::invalid_argument("bad size: " + item);
    }
    out.push_back(v);
  }
  if (out.empty()) throw std::invalid_argument("no sizes");
  return out;
}

SizeResult Measure(Connection& setup, int64_t n, int reps) {
  SizeResult res;
  res.n = n;
  res.reps = reps;
  for (int i = 0; i < reps; ++i) {
    // Alternate which side goes first, so that whatever the server still does
    // in the background after a restore falls on both alike.
    for (int side = 0; side < 2; ++side) {
      Restore(setup, n);
      if ((side == 0) == (i % 2 == 0)) {
        const OurRun o = RunOurs(n);
        Check(setup, n, "ours");
        if (o.bodyBytes != ExpectedBodyBytes(setup, n)) {
          throw std::runtime_error("ours: the body has a wrong length");
        }
        res.ours.Add(o.total);
        res.pack.Add(o.pack);
        res.archive.Add(o.archive);
        res.read.Add(o.read);
        res.body.Add(o.body);
        res.bodyBytes = o.bodyBytes;
      } else {
        const ServerRun s = RunServer(n);
        Check(setup, n, "server");
        res.server.Add(s.total);
        res.copy.Add(s.copy);
        res.serverArchive.Add(s.archive);
      }
    }
  }
  return res;
}

void Print(const std::vector<SizeResult>& results) {
  std::printf(
      "Wall time, median of the repetitions; ratio = our rate / the server's rate (goal >= "
      "0.5)\n");
  std::printf("%9s %4s | %9s %10s | %9s %10s | %5s | %7s %7s | %17s %17s\n", "N", "reps", "ours ms",
              "ours row/s", "srv ms", "srv row/s", "ratio", "ours us", "srv us", "ours min..max",
              "srv min..max");
  for (const SizeResult& r : results) {
    const double o = r.ours.wall.Median();
    const double s = r.server.wall.Median();
    const double n = static_cast<double>(r.n);
    std::printf(
        "%9lld %4d | %9.1f %10.0f | %9.1f %10.0f | %5.2f | %7.2f %7.2f | %8.0f..%-7.0f "
        "%8.0f..%-7.0f\n",
        static_cast<long long>(r.n), r.reps, o * 1e3, n / o, s * 1e3, n / s, s / o, o * 1e6 / n,
        s * 1e6 / n, r.ours.wall.Min() * 1e3, r.ours.wall.Max() * 1e3, r.server.wall.Min() * 1e3,
        r.server.wall.Max() * 1e3);
  }
  std::printf(
      "\nOur run by step, medians in ms: wall time, and CPU time of this program (cli) and of\n"
      "the server (srv; 0 when its process is unknown)\n");
  std::printf("%9s | %17s | %17s | %17s | %17s | %13s | %11s\n", "N", "pack wall/cli/srv",
              "archive wall/srv", "read wall/cli/srv", "body wall/cli", "total cli/srv",
              "body bytes");
  for (const SizeResult& r : results) {
    std::printf(
        "%9lld | %6.0f %4.0f %5.0f | %8.0f %8.0f | %6.0f %4.0f %5.0f | %8.0f %8.0f | %6.0f %6.0f | "
        "%11zu\n",
        static_cast<long long>(r.n), r.pack.wall.Median() * 1e3, r.pack.client.Median() * 1e3,
        r.pack.server.Median() * 1e3, r.archive.wall.Median() * 1e3,
        r.archive.server.Median() * 1e3, r.read.wall.Median() * 1e3, r.read.client.Median() * 1e3,
        r.read.server.Median() * 1e3, r.body.wall.Median() * 1e3, r.body.client.Median() * 1e3,
        r.ours.client.Median() * 1e3, r.ours.server.Median() * 1e3, r.bodyBytes);
  }
  std::printf("\nThe server's copy by step, medians in ms: wall time and the server's CPU time\n");
  std::printf("%9s | %17s | %17s | %9s\n", "N", "copy wall/srv", "archive wall/srv", "total srv");
  for (const SizeResult& r : results) {
    std::printf("%9lld | %8.0f %8.0f | %8.0f %8.0f | %9.0f\n", static_cast<long long>(r.n),
                r.copy.wall.Median() * 1e3, r.copy.server.Median() * 1e3,
                r.serverArchive.wall.Median() * 1e3, r.serverArchive.server.Median() * 1e3,
                r.server.server.Median() * 1e3);
  }
}

// Current resident set of this process, in MB (the peak only ever grows).
double ResidentMb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A backlog of about `gigabytes` GB of captured statements drained the way
// shipping drains it: packing with no batch limit (each requisition up to the
// size bound), the requisition's statements read into its body, then the
// requisition archived as accepted (everything but the HTTP request). Prints
// the rate and the resident set per tenth of the backlog: a tick must cost
// what it ships, however much waits behind it.
int Drain(Connection& setup, double gigabytes) {
  setup.Execute(
      "TRUNCATE TABLE sqllog; TRUNCATE TABLE sqllogam; TRUNCATE TABLE requisicoesapi;"
      " TRUNCATE TABLE requisicoesapiam; TRUNCATE TABLE detrequisicoesapi;"
      " TRUNCATE TABLE detrequisicoesapiam");
  const int64_t seedRows = 1000000;
  EnsureSeed(setup, seedRows);
  const auto seedBytes = setup
                             .Query(std::string("SELECT SUM(LENGTH(SQLTEXT)) AS B FROM ") +
                                    kSeedTable + " WHERE ID <= " + std::to_string(seedRows))
                             .AsInteger("B");
  const int copies = std::max(1, static_cast<int>(gigabytes * 1e9 / seedBytes + 0.5));
  std::fprintf(stderr, "filling sqllog with %d copies of %lld statements...\n", copies,
               static_cast<long long>(seedRows));
  for (int i = 0; i < copies; ++i)
    setup.Execute(std::string("INSERT INTO sqllog (SQLTEXT) SELECT SQLTEXT FROM ") + kSeedTable +
                  " WHERE ID <= " + std::to_string(seedRows) + " ORDER BY ID");
  const int64_t total = Count(setup, "sqllog");
  const int64_t totalBytes =
      setup.Query("SELECT SUM(LENGTH(SQLTEXT)) AS B FROM sqllog").AsInteger("B");
  std::printf("Backlog: %lld statements, %.0f MB\n\n", static_cast<long long>(total),
              static_cast<double>(totalBytes) / 1e6);
  std::printf("%-10s %12s %12s %10s %12s\n", "drained", "runs", "stmts/s", "MB/s", "RSS MB");

  Connection conn;
  syncora::service::Outbox outbox(conn);
  const auto batch = syncora::service::ParseBatchSize("0");
  int64_t shipped = 0, shippedBytes = 0, runs = 0;
  int64_t stepStatements = 0, stepBytes = 0, stepRuns = 0;
  int tenth = 1;
  auto stepStart = Clock::now();
  const auto start = stepStart;
  while (true) {
    if (!outbox.PendingRequisition() && !outbox.PackRequisition(batch)) break;
    const auto pending = outbox.PendingRequisition();
    if (!pending) break;
    const auto statements = outbox.Statements(*pending);
    const std::string body = syncora::service::BuildRequisitionBody(statements);
    syncora::store::ArquivarDetRequisicoes({*pending});
    syncora::store::ArquivarRequisicoes({*pending});
    ++runs;
    ++stepRuns;
    stepStatements += static_cast<int64_t>(statements.size());
    for (const auto& s : statements) stepBytes += static_cast<int64_t>(s.size());
    if (shipped + stepStatements >= total * tenth / 10 || statements.empty()) {
      const double seconds = Seconds(stepStart, Clock::now());
      shipped += stepStatements;
      shippedBytes += stepBytes;
      std::printf("%9d%% %12lld %12.0f %10.1f %12.1f\n", tenth * 10,
                  static_cast<long long>(stepRuns), static_cast<double>(stepStatements) / seconds,
                  static_cast<double>(stepBytes) / 1e6 / seconds, ResidentMb());
      std::fflush(stdout);
      stepStatements = stepBytes = stepRuns = 0;
      stepStart = Clock::now();
      ++tenth;
    }
  }
  const double seconds = Seconds(start, Clock::now());
  std::printf("\nDrained %lld statements (%.0f MB) in %lld runs, %.1f s: %.1f MB/s overall\n",
              static_cast<long long>(shipped), static_cast<double>(shippedBytes) / 1e6,
              static_cast<long long>(runs), seconds,
              static_cast<double>(shippedBytes) / 1e6 / seconds);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("Peak resident memory of this program: %ld MB\n", usage.ru_maxrss / 1024);
  Restore(setup, 0);
  return Count(setup, "sqllog") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {1000, 10000, 100000, 1000000};
  int reps = 0;
  double drainGb = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--sizes" && i + 1 < argc) {
        sizes = ParseSizes(argv[++i]);
      } else if (arg == "--reps" && i + 1 < argc) {
        reps = std::atoi(argv[++i]);
      } else if (arg == "--drain-gb" && i + 1 < argc) {
        drainGb = std::atof(argv[++i]);
      } else {
        std::fprintf(stderr, "usage: %s [--sizes N,N,...] [--reps R] | --drain-gb G\n", argv[0]);
        return 2;
      }
    }
    Connection setup(SetupParams());
    if (drainGb > 0) return Drain(setup, drainGb);
    EnsureSeed(setup, *std::max_element(sizes.begin(), sizes.end()));
    std::vector<SizeResult> results;
    for (const int64_t n : sizes) {
      results.push_back(Measure(setup, n, reps > 0 ? reps : DefaultReps(n)));
      const SizeResult& r = results.back();
      std::fprintf(stderr, "N=%lld done: ours %.0f ms, server %.0f ms (medians)\n",
                   static_cast<long long>(n), r.ours.wall.Median() * 1e3,
                   r.server.wall.Median() * 1e3);
    }
    Restore(setup, 0);
    Print(results);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nPeak resident memory of this program: %ld MB\n", usage.ru_maxrss / 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_shipping: %s\n", e.what());
    return 1;
  }
  return 0;
}
