// The Windows build's side of the login tests (DbLoginTest.cpp, run under
// Wine): logs in through store::Connection to the server that the
// SYNCORA_DB_* settings name, once per user and password pair of its
// arguments, and prints one line per login: "ok", a tab and the server's
// CURRENT_USER(); or "error", a tab, the error code, a tab and the message.
//
//   db_login_probe.exe <user> <password> [<user> <password> ...]
#include <cstdio>
#include <string>

#include "store/Connection.h"

int main(int argc, char** argv) {
  using namespace syncora::store;
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: db_login_probe <user> <password> [<user> <password> ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    ConnectionParams params = ConnectionParams::FromSettings();
    params.user = argv[i];
    params.password = argv[i + 1];
    try {
      Connection connection(params);
      Result r = connection.Query("SELECT CURRENT_USER()");
      const std::string user = r.Eof() ? "" : std::string(r.View(size_t{0}));
      std::printf("ok\t%s\n", user.c_str());
    } catch (const DbError& e) {
      std::printf("error\t%u\t%s\n", e.code(), e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
