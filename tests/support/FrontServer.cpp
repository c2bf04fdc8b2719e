/*
 * Runs scripts/cloud-front.sh under bash in a forked child, with a front port paired with each
 * served upstream port, and returns once every paired port accepts a connection. The child's
 * output goes to front.out in `dir`. The constructor throws with that output and error.log if the
 * child ends first, or kills it after 30 seconds. The URL accessors build loopback addresses from
 * the chosen ports, and the destructor sends SIGTERM and reaps the child.
 */
#include "support/FrontServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace syncora::test {
namespace {

// A port the system has free now: taken and given back at once. The front
// binds it a moment later; the system hands out ports in turn, so another
// program getting the same one meanwhile is unlikely.
int FreePort() {
  // Binding port 0 lets the system pick a port, which getsockname then reads back in network byte
  // order, hence the ntohs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when a loopback connect to `port` succeeds, that is, something accepts on it.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Local(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

FrontServer::FrontServer(const std::string& dir, const Upstream& up,
                         const std::vector<std::string>& extra)
    : dir_(dir) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> args = {"bash", SYNCORA_SOURCE_DIR "/scripts/cloud-front.sh", "run",
                                   dir};
  // An upstream of 0 adds no option and leaves the front port at 0. For example, api 8080 with
  // free port 41000 adds "--api 41000:8080".
  auto pair = [&](const char* option, int upstream, int& port) {
    if (upstream == 0) return;
    port = FreePort();
    args.insert(args.end(), {option, std::to_string(port) + ":" + std::to_string(upstream)});
  };
  pair("--api", up.api, api_);
  pair("--update", up.update, update_);
  pair("--download", up.download, download_);
  args.insert(args.end(), {"--cert", up.certFile, "--key", up.keyFile});
  args.insert(args.end(), extra.begin(), extra.end());

  // argv points into the strings of `args`, so `args` must outlive execvp; the trailing nullptr
  // ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir + "/front.out";
  // O_CLOEXEC keeps this descriptor out of the exec'd program; the dup2 copies on 1 and 2 are not
  // close-on-exec, so they stay.
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The test program has threads: the child only makes system calls.
  pid_ = ::fork();
  // PR_SET_PDEATHSIG kills the child with SIGKILL when its parent ends.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (outFd >= 0) ::dup2(outFd, 1), ::dup2(outFd, 2);
    ::execvp("bash", argv.data());
    ::_exit(127);
  }
  if (outFd >= 0) ::close(outFd);
  if (pid_ < 0) throw std::runtime_error("cannot start the front server");
  // Ready when every port takes a connection; a configuration nginx refuses
  // ends the process instead.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Setting pid_ to -1 marks the child as
    // reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      throw std::runtime_error("the front server ended: " + text.str() + ErrorLog());
    }
    bool ready = true;
    // Ports left at 0 count as ready.
    for (int port : {api_, update_, download_}) ready = ready && (port == 0 || Listening(port));
    if (ready) return;
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("the front server does not listen: " + ErrorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FrontServer::~FrontServer() {
  // Kills and reaps the child so no zombie stays behind.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string FrontServer::ApiUrl() const {
  return "https://" + Local(api_) + "/v1/";
}
std::string FrontServer::SyncUrl() const {
  return "https://" + Local(api_) + "/sync/";
}
std::string FrontServer::UpdateUrl() const {
  return "https://" + Local(update_) + "/v1/";
}
std::string FrontServer::DownloadUrl() const {
  return "http://" + Local(download_) + "/Arquivos/Update/syncora/";
}

// Empty when there is no error.log in `dir`.
std::string FrontServer::ErrorLog() const {
  std::ifstream in(dir_ + "/error.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace syncora::test
