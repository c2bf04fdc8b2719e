// A second process for the platform tests.
//   mutex <name>     takes the instance mutex, prints "held" or "refused",
//                    then keeps it until its standard input ends
//   marker <caption> keeps a marker window, prints "ready", lives until its
//                    standard input ends
//   exists <caption> prints "yes" or "no"
//   cwd <file>       writes its current directory and its arguments to <file>
//   hold <name> <ms> takes the instance mutex and ends after <ms> milliseconds
//   access <path>    prints who may use <path> (support/Access.h)
//   library <name> [restricted]
//                    loads the library <name> by name, after restricting the
//                    library search as the program does when "restricted" is
//                    given; prints "loaded" or "not loaded"
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/Instance.h"
#include "platform/LibrarySearch.h"
#include "support/Access.h"

namespace {

void WaitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const QString value = QString::fromLocal8Bit(argv[2]);
  if (mode == "mutex") {
    std::printf("%s\n", syncora::AcquireInstanceMutex(value) ? "held" : "refused");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "hold" && argc > 3) {
    syncora::AcquireInstanceMutex(value);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(argv[3])));
    return 0;
  }
  if (mode == "exists") {
    std::printf("%s\n", syncora::TopLevelWindowExists(value) ? "yes" : "no");
    return 0;
  }
  if (mode == "cwd") {
    QFile out(value);
    if (!out.open(QIODevice::WriteOnly)) return 3;
    QStringList args;
    for (int i = 3; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    out.write((QDir::currentPath() + QLatin1Char('\n') + args.join(QLatin1Char('|'))).toUtf8());
    return 0;
  }
  if (mode == "access") {
    // The path as the system gave it, in any characters (argv holds the
    // local code page's only).
    QCoreApplication app(argc, argv);
    std::printf("%s\n", syncora::test::AccessOf(app.arguments().value(2)).c_str());
    return 0;
  }
  if (mode == "library") {
    if (argc > 3 && std::string(argv[3]) == "restricted") syncora::RestrictLibrarySearch();
    QLibrary library(value);
    std::printf("%s\n", library.load() ? "loaded" : "not loaded");
    return 0;
  }
  if (mode == "marker") {
#ifndef _WIN32
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
    QApplication app(argc, argv);
    syncora::MarkerWindow marker(value);
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  return 2;
}
