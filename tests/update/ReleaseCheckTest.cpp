// What may be installed: only an archive that a release key signed for the
// announced version, newer than the running one, downloaded and unpacked
// within bounds. Every refused release leaves the running installation as it
// was, unpacks nothing and logs one line naming the check that failed.
#include <QThread>
#include <chrono>
#include <functional>

#include "update/Download.h"
#include "update/ReleaseSignature.h"
#include "update/UpdateFixture.h"

namespace syncora::update::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kVersion = "2023.07.15";

std::string GoodArchive() {
  return MakeZip({{"Syncora", kNewProgram, kRegular644}});
}

// Small bounds for the cases that test them; the others keep the built-in ones.
TfrmLiveUpdate::Limits TestLimits() {
  TfrmLiveUpdate::Limits l;
  l.archive = {64 * 1024, 1024, seconds(1), seconds(3)};
  l.signature = {4096, 1024, seconds(1), seconds(3)};
  l.unpack = {20, 1 << 20};
  return l;
}

// A body that never ends, `bytes` at a time every `every`.
HttpReply Endless(size_t bytes, milliseconds every) {
  HttpReply r{200, {{"Content-Type", "application/zip"}}, ""};
  r.stream = [bytes, every](std::string& chunk) {
    if (every.count() > 0) QThread::msleep(static_cast<unsigned long>(every.count()));
    chunk.assign(bytes, 'x');
    return true;
  };
  return r;
}

// Signs whatever archive the case serves, for the announced version.
std::optional<std::string> SignsIt(const std::string& archive) {
  return SignRelease(kVersion, archive);
}

struct Refused {
  const char* name;
  std::string announced;  // VersaoNova
  // What the download folder serves for the announced version: the archive,
  // and the signature file made from the archive's bytes (nothing: a 404).
  std::function<HttpReply()> archive;
  std::function<std::optional<std::string>(const std::string&)> signature;
  QString logged;        // the reason in the log line
  bool bounded = false;  // with TestLimits()
  bool noKeys = false;   // the agent knows no key at all
  // What was downloaded before the refusal: a release is judged by its
  // signature before its archive is fetched.
  enum class Fetched { Nothing, Signature, Both } fetched = Fetched::Both;
};
void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

HttpReply Zip(const std::string& bytes) {
  return HttpReply{200, {{"Content-Type", "application/zip"}}, bytes};
}
HttpReply Good() {
  return Zip(GoodArchive());
}

const std::string kBombEntry(8 << 20, '\0');  // 8 MiB of zeros, a few KiB deflated

// Bytes that deflate hardly at all, so the archive stays this long.
std::string Incompressible(size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string ManyEntries() {
  std::vector<ZipItem> items{{"Syncora", kNewProgram, kRegular644}};
  for (int i = 0; i < 30; ++i) items.push_back({"f" + std::to_string(i), "x", std::nullopt});
  return MakeZip(items);
}

const Refused kCases[] = {
    {"TamperedArchive", kVersion,
     [] {
       return Zip(MakeZip({{"Syncora", "#!/bin/sh\n# someone else's\n", kRegular644}}));
     },
     [](const std::string&) { return SignsIt(GoodArchive()); },
     "Syncora.zip não confere com o resumo SHA-256 assinado"},
    {"SignedByAnotherKey", kVersion, Good,
     [](const std::string& a) { return SignRelease(kVersion, a, UnknownReleaseKey()); },
     "assinatura não confere com nenhuma chave de versão", false, false,
     Refused::Fetched::Signature},
    {"SignedForAnotherVersion", kVersion, Good,
     [](const std::string& a) { return SignRelease("2023.07.16", a); },
     "assinatura da versão 2023.07.16, não da anunciada 2023.07.15", false, false,
     Refused::Fetched::Signature},
    // A genuine older release (archive and signature) served again under a
    // new version's folder...
    {"OlderReleaseReplayedAsNew", kVersion, Good,
     [](const std::string& a) { return SignRelease("2023.05.01", a); },
     "assinatura da versão 2023.05.01, não da anunciada 2023.07.15", false, false,
     Refused::Fetched::Signature},
    // ...or announced as what it is: not even downloaded.
    {"OlderReleaseAnnounced", "2023.05.01", Good,
     [](const std::string& a) { return SignRelease("2023.05.01", a); },
     "a versão 2023.05.01 não é mais nova que a versão em uso 20230601", false, false,
     Refused::Fetched::Nothing},
    {"MissingSignature", kVersion, Good,
     [](const std::string&) { return std::optional<std::string>(); },
     "sem assinatura Syncora.zip.sig (status 404)", false, false, Refused::Fetched::Signature},
    {"UnreadableSignature", kVersion, Good,
     [](const std::string& a) { return *SignsIt(a) + "extra line\n"; }, "assinatura ilegível",
     false, false, Refused::Fetched::Signature},
    {"NoKnownKeys", kVersion, Good, SignsIt, "este programa não tem nenhuma chave de versão", false,
     true, Refused::Fetched::Nothing},
    {"OversizedSignature", kVersion, Good,
     [](const std::string& a) { return *SignsIt(a) + std::string(5000, '\n'); },
     "Syncora.zip.sig maior que 4096 bytes", false, false, Refused::Fetched::Signature},
    {"OversizedArchive", kVersion,
     [] {
       return Zip(MakeZip(
           {{"Syncora", kNewProgram, kRegular644}, {"big", Incompressible(100000), std::nullopt}}));
     },
     SignsIt, "Syncora.zip maior que 65536 bytes", true},
    {"EndlessArchive", kVersion, [] { return Endless(16384, milliseconds(0)); }, SignsIt,
     "Syncora.zip maior que 65536 bytes", true},
    // 20 bytes every 100 ms, far below 1 KiB/s: the low-speed limit ends it.
    {"DripFeedingServer", kVersion, [] { return Endless(20, milliseconds(100)); }, SignsIt,
     "Syncora.zip lento demais ou fora do prazo", true},
    // 512 bytes every 100 ms stays above the low-speed limit and below the size
    // bound for longer than the deadline: the deadline ends it.
    {"TrickleUntilTheDeadline", kVersion, [] { return Endless(512, milliseconds(100)); }, SignsIt,
     "Syncora.zip lento demais ou fora do prazo", true},
    {"ZipBomb", kVersion,
     [] {
       return Zip(
           MakeZip({{"Syncora", kNewProgram, kRegular644}, {"zeros", kBombEntry, std::nullopt}}));
     },
     SignsIt, "arquivo descompactado maior que 1048576 bytes", true},
    {"TooManyEntries", kVersion, [] { return Zip(ManyEntries()); }, SignsIt,
     "arquivo com 31 entradas, mais que 20", true},
};

class ReleaseCheckTest : public UpdateFixture, public ::testing::WithParamInterface<Refused> {};

TEST_P(ReleaseCheckTest, RefusesTheReleaseWithNothingUnpackedOrMoved) {
  const Refused& c = GetParam();
  form_->VersaoNova = QString::fromStdString(c.announced);
  if (c.bounded) form_->SetLimits(TestLimits());
  std::optional<syncora::test::ScopedSetting> noKeys;
  if (c.noKeys) noKeys.emplace("SYNCORA_RELEASE_KEYS");
  const HttpReply archive = c.archive();
  download_.setHandler("GET", "/Arquivos/Update/syncora/" + c.announced + "/Syncora.zip", archive);
  if (const std::optional<std::string> signature = c.signature(archive.body))
    ServeSignature(c.announced, *signature);

  EXPECT_THROW(form_->Atualizar(), ReleaseRefused);

  ExpectOldVersionKept(c.logged);
  const size_t fetched[] = {0, 1, 2};
  EXPECT_EQ(download_.requestCount(), fetched[static_cast<int>(c.fetched)]);
  if (c.fetched != Refused::Fetched::Both) {
    EXPECT_FALSE(QFileInfo::exists(App("Syncora.zip")));
  }
  EXPECT_TRUE(Tree(App("UpdateTMP")).isEmpty()) << Tree(App("UpdateTMP")).join(' ').toStdString();
  EXPECT_EQ(ReadAll(App("Backup/20230601/Syncora")), "<missing>");
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseCheckTest, ::testing::ValuesIn(kCases), ByName());

// The same limits leave a good release alone: the checks refuse what they
// should and nothing more.
TEST_F(UpdateFixture, GoodSignedReleaseInstallsWithinTheTestBounds) {
  form_->VersaoNova = QString::fromStdString(kVersion);
  form_->SetLimits(TestLimits());
  ServeArchive(kVersion, GoodArchive());

  form_->Atualizar();

  EXPECT_EQ(ReadAll(App("Syncora")), kNewProgram);
  EXPECT_EQ(WaitForStart(), "UPDATE\n");
  EXPECT_EQ(host_.terminations, 1);
  EXPECT_TRUE(host_.log.isEmpty());
}

// The signature file's form, read strictly.
TEST(SignatureFileTest, ReadsOnlyTheDocumentedForm) {
  const std::string good = SignRelease(kVersion, GoodArchive());
  const auto parsed = ParseSignatureFile(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, kVersion);
  EXPECT_EQ(parsed->sha256, syncora::cloud::Sha256Hex(GoodArchive()));
  EXPECT_EQ(parsed->message, good.substr(0, good.find("signature: ")));

  const size_t sig = good.find("signature: ");
  const std::string bad[] = {
      "",
      good.substr(0, good.size() - 1),         // no final newline
      "syncora-release-v2" + good.substr(18),  // another context
      good.substr(0, sig),                     // no signature line
      good.substr(0, sig) + "signature: " + std::string(128, 'X') + "\n",
      good.substr(0, sig) + "signature: " + std::string(126, 'a') + "\n",
      "\n" + good,
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseSignatureFile(text)) << text;
}

// The release tool's own check, run before a release is published: only a
// trusted key's signature of this very archive as this version passes.
TEST(ReleaseToolCheck, AcceptsOnlyATrustedSignatureOfThisArchiveAndVersion) {
  const auto& key = TestReleaseKey();
  EXPECT_EQ(syncora::cloud::PublicKeyOf(key.secretHex), key.publicHex);
  const std::string sha = syncora::cloud::Sha256Hex("archive");
  const std::string good = SignRelease("2030.01.02", "archive");
  // The same signature with its last hex digit changed.
  std::string altered = good;
  char& last = altered[altered.size() - 2];
  last = last == '0' ? '1' : '0';
  const std::vector<std::string> trusted{UnknownReleaseKey().publicHex, key.publicHex};
  EXPECT_EQ(syncora::cloud::CheckReleaseSignature(good, "2030.01.02", sha, trusted), "");
  const struct {
    std::string signature, version, sha;
    std::vector<std::string> keys;
  } refused[] = {
      {good, "2030.01.02", sha, {UnknownReleaseKey().publicHex}},
      {good, "2030.01.03", sha, trusted},
      {good, "2030.01.02", syncora::cloud::Sha256Hex("other archive"), trusted},
      {SignRelease("2030.01.02", "archive", UnknownReleaseKey()),
       "2030.01.02",
       sha,
       {key.publicHex}},
      {altered, "2030.01.02", sha, trusted},
  };
  for (const auto& c : refused)
    EXPECT_NE(syncora::cloud::CheckReleaseSignature(c.signature, c.version, c.sha, c.keys), "");
}

}  // namespace
}  // namespace syncora::update::test
