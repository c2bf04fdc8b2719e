// The update service and the download folder: announcements from the
// releases folder and the archives served over plain HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CloudFixture.h"

namespace cloudtest {
namespace {
namespace fs = std::filesystem;

void Release(const std::string& folder, const std::string& content,
             const std::string& signature = "signature\n") {
  fs::path dir = fs::path(Cloud().Options().dataDir) / "releases" / folder;
  fs::create_directories(dir);
  std::ofstream(dir / "Syncora.zip", std::ios::binary) << content;
  if (!signature.empty()) std::ofstream(dir / "Syncora.zip.sig", std::ios::binary) << signature;
}

Reply Check(const std::string& versao, const std::string& programa = "SYNCORA") {
  return Get("/v1/atualizacoes/checar" + Query({{"programa", programa},
                                                {"token", "12345678000190"},
                                                {"versao", versao},
                                                {"fantasia", "Cantina do Porto"},
                                                {"razaosocial", "Cantina do Porto Ltda"},
                                                {"cnpj", "12345678000190"}}),
             true, true);
}

TEST(UpdateTest, AnnouncesTheNewestReleaseOnlyWhenNewer) {
  Release("2023.07.15", "old");
  Release("2024.01.02", "new");
  fs::create_directories(fs::path(Cloud().Options().dataDir) / "releases" /
                         "2099.12.31");   // no archive
  Release("2098.01.01", "unsigned", "");  // an archive without its signature
  fs::create_directories(fs::path(Cloud().Options().dataDir) / "releases" / "latest");

  struct Case {
    const char* versao;
    const char* programa;
    int status;
    bool announced;
  } cases[] = {
      {"20230601", "SYNCORA", 200, true},  {"20240101", "SYNCORA", 200, true},
      {"20240102", "SYNCORA", 200, false}, {"20250101", "SYNCORA", 200, false},
      {"20230601", "OUTRO", 200, false},   {"2023.06.01", "SYNCORA", 400, false},
      {"abc", "SYNCORA", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.versao) + " " + c.programa);
    Reply r = Check(c.versao, c.programa);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json.contains("descricao"), c.announced) << r.body;
    if (c.announced) {
      EXPECT_EQ(r.json["versao"].toString(), "20240102");
    }
  }
}

TEST(UpdateTest, DownloadFolderServesReleaseArchivesOnly) {
  std::string archive(300000, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 31);
  Release("2024.01.02", archive, "syncora-release-v1\n...");
  httplib::Client cli("127.0.0.1", Cloud().DownloadPort());
  auto ok = cli.Get("/Arquivos/Update/syncora/2024.01.02/Syncora.zip");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(ok->body == archive);
  auto sig = cli.Get("/Arquivos/Update/syncora/2024.01.02/Syncora.zip.sig");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status, 200);
  EXPECT_EQ(sig->body, "syncora-release-v1\n...");
  for (const char* path : {"/Arquivos/Update/syncora/2030.01.01/Syncora.zip",
                           "/Arquivos/Update/syncora/2030.01.01/Syncora.zip.sig",
                           "/Arquivos/Update/syncora/2024.01.02/Syncora.zip.sigx",
                           "/Arquivos/Update/syncora/2024.01.02/Syncora.sig",
                           "/Arquivos/Update/syncora/../../tls/Syncora.zip",
                           "/Arquivos/Update/syncora/%2E%2E/Syncora.zip",
                           "/Arquivos/Update/syncora/2024.01.02/../../tls/server.key"}) {
    SCOPED_TRACE(path);
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

}  // namespace
}  // namespace cloudtest
