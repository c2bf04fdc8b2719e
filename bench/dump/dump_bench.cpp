// Backs up one database the way a full synchronisation does: the table list,
// the dump (deflated on the side), then the archive. For bench/dump/run.sh,
// which times it against mariadb-dump and zip.
//
//   dump_bench <database> <folder> <base name> [--no-zip] [--level N]
//
// The server comes from SYNCORA_DB_SOCKET / SYNCORA_DB_HOST / SYNCORA_DB_PORT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fullsync/Dump.h"
#include "fullsync/Zip.h"
#include "store/Connection.h"

using Clock = std::chrono::steady_clock;

static double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <database> <folder> <base name> [--no-zip] [--level N]\n",
                 argv[0]);
    return 2;
  }
  bool zip = true;
  int level = syncora::fullsync::kZipLevel;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-zip") {
      zip = false;
    } else if (arg == "--level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    }
  }
  try {
    syncora::store::ConnectionParams params = syncora::store::ConnectionParams::FromSettings();
    params.database = argv[1];
    syncora::store::Connection conn(params);
    auto start = Clock::now();
    auto tables = syncora::fullsync::ListTables(conn);
    if (zip) {
      syncora::fullsync::ScriptBackup backup(argv[2], argv[3], level);
      backup.Dump(conn, tables, {});
      double dumped = Since(start);
      backup.Zip();
      std::printf("dump %.2f s, zip %.2f s, total %.2f s\n", dumped, Since(start) - dumped,
                  Since(start));
    } else {
      syncora::fullsync::DumpTables(conn, tables, std::string(argv[2]) + "/" + argv[3] + ".sql",
                                    {});
      std::printf("dump %.2f s\n", Since(start));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dump_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
