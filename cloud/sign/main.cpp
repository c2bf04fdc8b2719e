// syncora-sign: the release key and the signature of a release archive.
//
//   syncora-sign keygen <folder>                 makes <folder>/release.key (secret, 0600)
//                                                and <folder>/release.pub; never replaces them
//   syncora-sign sign <key file> <YYYY.MM.DD> <archive>
//                                                writes <archive>.sig beside the archive
//   syncora-sign public <key file>               prints the key's public half
//   syncora-sign verify <trusted keys file> <YYYY.MM.DD> <archive>
//                                                checks <archive>.sig: exit 0 when one of
//                                                the file's keys signed this archive as
//                                                that version, 1 otherwise
//
// A trusted keys file holds one public key per line (64 hex digits, then
// anything: who holds the secret half); blank lines and lines starting with
// '#' are comments.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/ReleaseSigning.h"

namespace fs = std::filesystem;
using namespace syncora::cloud;

namespace {

int Usage() {
  std::cerr << "usage: syncora-sign keygen <folder>\n"
               "       syncora-sign sign <release.key> <YYYY.MM.DD> <Syncora.zip>\n"
               "       syncora-sign public <release.key>\n"
               "       syncora-sign verify <trusted-keys.txt> <YYYY.MM.DD> <Syncora.zip>\n";
  return 2;
}

bool DottedVersion(const std::string& v) {
  if (v.size() != 10 || v[4] != '.' || v[7] != '.') return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != 4 && i != 7 && (v[i] < '0' || v[i] > '9')) return false;
  return true;
}

int Keygen(const fs::path& folder) {
  const fs::path secret = folder / "release.key", pub = folder / "release.pub";
  if (fs::exists(secret) || fs::exists(pub)) {
    std::cerr << "syncora-sign: " << folder.string() << " already holds a key; nothing replaced\n";
    return 1;
  }
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const ReleaseKeyPair pair = MakeReleaseKeyPair();
  {
    // The folder is its owner's alone; the file is made so before the key
    // is written into it.
    std::ofstream out(secret);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    out << pair.secretHex << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + secret.string());
  }
  std::ofstream(pub) << pair.publicHex << "\n";
  std::cout << pair.publicHex << "\n";
  return 0;
}

int Sign(const fs::path& keyFile, const std::string& version, const fs::path& archive) {
  if (!DottedVersion(version)) {
    std::cerr << "syncora-sign: the version must have the form YYYY.MM.DD\n";
    return 2;
  }
  std::ifstream in(keyFile);
  std::stringstream key;
  key << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + keyFile.string());
  std::string secret = key.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  const std::string text = ReleaseSignatureFile(version, Sha256OfFile(archive.string()), secret);
  const fs::path sig = archive.string() + ".sig";
  std::ofstream out(sig, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + sig.string());
  std::cout << sig.string() << "\n";
  return 0;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return text.str();
}

int Public(const fs::path& keyFile) {
  std::cout << PublicKeyOf(ReadText(keyFile)) << "\n";
  return 0;
}

int Verify(const fs::path& trustedFile, const std::string& version, const fs::path& archive) {
  std::vector<std::string> keys;
  std::istringstream lines(ReadText(trustedFile));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    keys.push_back(line.substr(0, line.find_first_of(" \t\r")));
  }
  if (keys.empty()) {
    std::cerr << "syncora-sign: " << trustedFile.string() << " lists no key\n";
    return 1;
  }
  const std::string problem = CheckReleaseSignature(ReadText(archive.string() + ".sig"), version,
                                                    Sha256OfFile(archive.string()), keys);
  if (!problem.empty()) {
    std::cerr << "syncora-sign: " << archive.string() << ".sig: " << problem << "\n";
    return 1;
  }
  std::cout << archive.string() << ": signed by a trusted key as " << version << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) return Keygen(argv[2]);
    if (command == "sign" && argc == 5) return Sign(argv[2], argv[3], argv[4]);
    if (command == "public" && argc == 3) return Public(argv[2]);
    if (command == "verify" && argc == 5) return Verify(argv[2], argv[3], argv[4]);
    return Usage();
  } catch (const std::exception& e) {
    std::cerr << "syncora-sign: " << e.what() << "\n";
    return 1;
  }
}
