// One full pass of the cloud-copy check over a database, at full speed (no
// rate limit), with the restaurant's writes beside it: for bench/check/run.sh.
//
//   check_bench <database> <chunk rows> <seconds of writes without the pass>
//
// Prints the pass's time, its chunks, the longest chunk (the longest any
// lock of the check was held), and the latency of the restaurant's writes
// (an UPDATE of a random order and its sqllog row, one transaction) without
// the pass and during it. The server comes from SYNCORA_DB_*.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check/ChunkStatements.h"
#include "check/TableShape.h"
#include "store/Connection.h"

using Clock = std::chrono::steady_clock;
using syncora::store::Connection;
using syncora::store::ConnectionParams;

namespace {

ConnectionParams Params(const char* database) {
  ConnectionParams p = ConnectionParams::FromSettings();
  p.database = database;
  return p;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Writes until `stop`, recording each write's latency in ms.
std::vector<double> Writes(const char* database, std::atomic<bool>& stop) {
  Connection conn(Params(database));
  auto r = conn.Query("SELECT MAX(id) AS m FROM pedidos");
  const long long maxId = r.AsInteger("m");
  std::mt19937_64 random(7);
  std::vector<double> out;
  while (!stop) {
    const std::string sql = "UPDATE pedidos SET valor = valor + 1 WHERE id = " +
                            std::to_string(1 + static_cast<long long>(random() % maxId));
    const auto start = Clock::now();
    conn.Begin();
    conn.Execute(sql);
    conn.Execute("INSERT INTO sqllog (SQLTEXT) VALUES (:s)", {{"s", sql}});
    conn.Commit();
    out.push_back(Ms(Clock::now() - start));
  }
  return out;
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  std::printf("%s: %zu writes, median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, v.size(), at(0.5),
              at(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <database> <chunk rows> <seconds>\n", argv[0]);
    return 2;
  }
  const char* database = argv[1];
  const int rows = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  try {
    std::atomic<bool> stop{false};
    std::vector<double> quiet;
    std::thread before([&] { quiet = Writes(database, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    before.join();

    stop = false;
    std::vector<double> during;
    std::thread writer([&] { during = Writes(database, stop); });
    Connection conn(Params(database));
    const auto start = Clock::now();
    double longest = 0;
    std::string longestChunk;
    int chunks = 0;
    std::int64_t n = 1;
    for (const auto& table : syncora::check::CheckedTables(conn)) {
      std::string de;
      for (;;) {
        const auto chunkStart = Clock::now();
        const std::string ate = syncora::check::NextUpperBound(conn, table, de, rows);
        const syncora::check::Chunk chunk{table.name, de, ate};
        syncora::check::WriteCheck(conn, table, chunk, n++);
        const double took = Ms(Clock::now() - chunkStart);
        ++chunks;
        if (took > longest) longest = took, longestChunk = chunk.Describe();
        if (ate.empty()) break;
        de = ate;
      }
    }
    const double pass = Ms(Clock::now() - start) / 1000;
    stop = true;
    writer.join();
    std::printf("pass: %.1f s, %d chunks of up to %d rows, %.1f ms per chunk\n", pass, chunks, rows,
                pass * 1000 / chunks);
    std::printf("longest chunk (locks held at most): %.1f ms, %s\n", longest, longestChunk.c_str());
    Report("writes without the pass", quiet);
    Report("writes during the pass", during);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "check_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
