/*
 * Makes or reuses the TLS files in a directory that only its owner may access, using three runs of
 * the openssl command: a self-signed authority, a server key and signing request, and the server
 * certificate signed by that authority with extensions written to a file beforehand. When all
 * three returned files already exist, nothing is generated and only leftover signing material is
 * removed. Openssl starts the tool through posix_spawnp with an argument vector, so arguments
 * containing blanks, such as the subject, reach it unsplit.
 */
#include "cloud/Tls.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

// Declared so that the child process receives the service's own environment.
extern char** environ;

namespace syncora::cloud {
namespace fs = std::filesystem;
namespace {

// Runs openssl with the arguments as given (no shell), its output into log.
void Openssl(std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is appended to the log, which is created readable by the owner only, and
  // standard error is duplicated onto it. Standard input comes from /dev/null, so openssl never
  // waits for typed input.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns nonzero when the program cannot be started, for example when it is not
  // found on PATH.
  if (rc != 0) throw TlsError("cannot run openssl (is it installed?)");
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status read is that of the finished
  // child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // args[1] is the subcommand, because "openssl" was inserted at index 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw TlsError("openssl " + args[1] + " failed; see " + log);
}

}  // namespace

TlsFiles EnsureTlsFiles(const std::string& dirName) {
  fs::path dir(dirName);
  fs::create_directories(dir);
  // The replace option leaves exactly the owner's rights, which removes group and other access
  // even from a directory that already existed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  TlsFiles files{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                 (dir / "server.key").string()};
  const std::string caKey = (dir / "ca.key").string();
  // The authority signs the server's certificate once; its key is not kept,
  // so that whoever reads the data folder cannot make certificates the
  // agents trust for any other name (an earlier version kept it: it goes).
  auto dropAuthorityKey = [&] {
    std::error_code ec;
    for (const char* name : {"ca.key", "ca.srl", "server.csr", "server.ext"})
      fs::remove(dir / name, ec);
  };
  // The files are reused only when all three exist. If any one is missing, a new authority, key
  // and certificate overwrite whatever is present.
  if (fs::exists(files.caFile) && fs::exists(files.certFile) && fs::exists(files.keyFile)) {
    dropAuthorityKey();
    return files;
  }

  const std::string log = (dir / "openssl.log").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  {
    std::ofstream out(ext, std::ios::trunc);
    out << "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  }
  // -nodes leaves the generated keys unencrypted, so the service can start without a passphrase.
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650", "-keyout",
           caKey, "-out", files.caFile, "-subj", "/CN=Syncora Cloud local authority", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          log);
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", files.keyFile, "-out", csr,
           "-subj", "/CN=localhost"},
          log);
  // -CAcreateserial writes ca.srl next to ca.pem, which is why dropAuthorityKey removes that file
  // too.
  Openssl({"x509", "-req", "-in", csr, "-CA", files.caFile, "-CAkey", caKey, "-CAcreateserial",
           "-days", "825", "-sha256", "-extfile", ext, "-out", files.certFile},
          log);
  fs::permissions(files.keyFile, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  // Afterwards only the three returned files and openssl.log stay in the directory.
  dropAuthorityKey();
  return files;
}

}  // namespace syncora::cloud
