// Upload of a large archive to a loopback sink: peak resident memory of the
// uploading process for two archive sizes (it must not grow with the size),
// and throughput beside the curl command-line tool sending the same file to
// the same sink in the same run.
//
//   bench_upload [--sizes 20,200] [--runs 3] [--dir /tmp]
//
// Each upload runs in a child process (this program with --client, or curl),
// so that its peak resident set (from wait4) belongs to that upload alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fullsync/Upload.h"
#include "fullsync/UploadAnswer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Accepts connections one after the other, discards each request body and
// answers like the service does when it accepts a file.
class Sink {
 public:
  // Port 0 (left by the value-initialised address) lets the kernel choose a free loopback port,
  // and getsockname reads it back into port_. The serving thread starts only after port_ is set,
  // so Url() is valid as soon as construction ends.
  Sink() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("sink: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes a blocked accept4 fail. Serve then loops, sees
  // stopping_ and returns. join comes before close so the thread never touches a closed
  // descriptor.
  ~Sink() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/sync/v1/upload";
  }
  // Body bytes counted for the most recent request. main reads it right after each child exits,
  // while no other request is in flight.
  std::uint64_t LastBody() const { return lastBody_; }

 private:
  void Serve() {
    std::vector<char> buf(256 * 1024);
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      size_t end;
      long n = 0;
      // Reads until the blank line that ends the headers. head may already hold the first body
      // bytes past it. A peer that closes before the blank line is dropped without an answer.
      while ((end = head.find("\r\n\r\n")) == std::string::npos &&
             (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
        head.append(buf.data(), static_cast<size_t>(n));
      if (end == std::string::npos) {
        ::close(fd);
        continue;
      }
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      std::uint64_t length = 0;
      // 17 is the length of "\r\ncontent-length:". strtoull skips the blank after the colon.
      // Without this header length stays 0, and only the body bytes that arrived with the head are
      // counted.
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      // A client that sent this header waits for the interim answer before sending its body.
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos)
        ::send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      // Starts from the body bytes already read with the head: head.size() minus the headers and
      // the 4-byte blank line.
      std::uint64_t got = head.size() - end - 4;
      while (got < length && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0)
        got += static_cast<std::uint64_t>(n);
      lastBody_ = got;
      const std::string body = R"({"files":[{"status":"ok"}]})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // After half-closing, drains until the client closes. Closing with unread data still queued
      // can reset the connection before the client has read the reply.
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
      ::close(fd);
    }
  }

  // listen_ stays -1 if socket() failed, and the constructor then throws.
  int listen_ = -1, port_ = 0;
  // stopping_ and lastBody_ are shared between the serving thread and the main thread, hence
  // atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> lastBody_{0};
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long peakKb = 0;
  std::string out;  // what the child printed
  // Stays -1 when the child did not exit normally, for example when killed by a signal.
  int status = -1;
};

// Runs argv as a child, returns its wall time, peak resident set and output.
Run Spawn(const std::vector<std::string>& argv) {
  int pipeFd[2];
  // Both ends close on exec. Only the dup2 copy on descriptor 1 survives in the child, so the
  // parent sees end-of-file once the child's stdout closes.
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(pipeFd[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only if exec fails. _exit skips flushing the stdio buffers copied from the parent.
    _exit(127);
  }
  ::close(pipeFd[1]);
  Run r;
  char buf[4096];
  // All output is read before waiting, so a child that fills the pipe cannot block forever.
  for (long n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // Includes fork, exec and start-up, which is why main prefers the time the client reports.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peakKb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void WriteArchive(const fs::path& path, std::uint64_t megabytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seeding with the size gives the same bytes for the same size on every run. Random words do not
  // compress, so the upload carries the full size.
  std::mt19937_64 rng(megabytes);
  std::vector<std::uint64_t> block(1024 * 1024 / 8);
  // One block is 131072 words of 8 bytes, so 1 MiB; 20 writes 20 MiB, matching the mb * 1024 *
  // 1024 check in main.
  for (std::uint64_t i = 0; i < megabytes; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Prints the transfer's seconds (as curl's -w "%{time_total}" does) and the
// number of progress steps.
int Client(const char* file, const char* url) {
  long steps = 0;
  const auto start = Clock::now();
  const auto r = syncora::fullsync::UploadBackup(
      file, url, [](std::int64_t) {}, [&steps](std::int64_t) { ++steps; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto answer = syncora::fullsync::ReadUploadAnswer(r);
  std::printf("%.6f %ld\n", seconds, steps);
  if (!r.Answered()) std::fprintf(stderr, "upload failed: %s\n", r.error.message.c_str());
  // Exits 0 only when the upload was answered and the answer read from it has enableRestoreWatch
  // set.
  return r.Answered() && answer.enableRestoreWatch ? 0 : 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper middle element for an even count. The caller guarantees v is not empty.
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: Spawn re-runs this same binary with --client and the file and URL.
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return Client(argv[2], argv[3]);

  std::vector<std::uint64_t> sizes = {20, 200};
  int runs = 3;
  fs::path dir = fs::temp_directory_path();
  // Options are read in pairs, and a lone trailing argument is ignored. A bad number makes stoull
  // or stoi throw, which nothing catches.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--sizes") {
      sizes.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoull(item));
    } else if (opt == "--runs") {
      runs = std::max(1, std::stoi(value));
    } else if (opt == "--dir") {
      dir = value;
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 20,200] [--runs 3] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  const bool haveCurl = std::system("curl --version >/dev/null 2>&1") == 0;
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The process id in the name keeps concurrent runs from sharing files.
  const fs::path work = dir / ("syncora_upload_bench_" + std::to_string(::getpid()));
  fs::create_directories(work);

  Sink sink;
  int failures = 0;
  std::printf("%-8s %-10s %10s %10s %12s %8s\n", "archive", "client", "transfer s", "MB/s",
              "peak RSS MB", "steps");
  for (std::uint64_t mb : sizes) {
    const fs::path zip = work / ("cliente_" + std::to_string(mb) + ".zip");
    WriteArchive(zip, mb);
    struct Tool {
      const char* name;
      std::vector<std::string> argv;
    } tools[] = {
        {"syncora", {self, "--client", zip.string(), sink.Url()}},
        {"curl -F",
         {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}\n", "-F", "file=@" + zip.string(),
          sink.Url()}},
    };
    for (const Tool& tool : tools) {
      if (!haveCurl && tool.argv[0] == "curl") continue;
      std::vector<double> seconds;
      long peak = 0;
      std::string steps = "-";
      for (int i = 0; i < runs; ++i) {
        const Run r = Spawn(tool.argv);
        // A run fails when the child exits non-zero or the sink counted fewer bytes than the file
        // holds. curl's multipart body is larger than the file, so the check uses a lower bound.
        if (r.status != 0 || sink.LastBody() < mb * 1024 * 1024) {
          std::fprintf(stderr, "%s: run failed (exit %d, %llu body bytes)\n", tool.name, r.status,
                       static_cast<unsigned long long>(sink.LastBody()));
          ++failures;
          continue;
        }
        // The transfer as the client timed it: process start-up (Qt's
        // libraries for ours) is not the upload's cost.
        std::istringstream fields(r.out);
        double transfer = 0;
        long count = 0;
        // Falls back to the wall time from Spawn if the output has no usable time. curl prints
        // only the time, so its steps column stays "-".
        if (!(fields >> transfer) || transfer <= 0) transfer = r.seconds;
        if (fields >> count) steps = std::to_string(count);
        seconds.push_back(transfer);
        // Peak is the largest over the runs, while time is the median. For example, 200 MB in a
        // 2.5 s median gives 80.0 MB/s.
        peak = std::max(peak, r.peakKb);
      }
      if (seconds.empty()) continue;
      const double s = Median(seconds);
      std::printf("%-8s %-10s %10.3f %10.1f %12.1f %8s\n", (std::to_string(mb) + " MB").c_str(),
                  tool.name, s, static_cast<double>(mb) / s, static_cast<double>(peak) / 1024.0,
                  steps.c_str());
      std::fflush(stdout);
    }
    fs::remove(zip);
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
