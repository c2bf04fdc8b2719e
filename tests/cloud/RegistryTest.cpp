// The registry of clients and the command line of syncora-cloud.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cloud/Options.h"
#include "cloud/Registry.h"

namespace {

using namespace syncora::cloud;

TEST(RegistryTest, AcceptsSafeClientsAndRefusesUnsafeOnes) {
  struct Case {
    const char* spec;
    bool ok;
  } cases[] = {
      {"T1=comanda_nuvem_demo", true},
      {"T2=Nuvem_2,tempocriareq=60000,pacote=0,charset=utf8mb4", true},
      {"T3=a-b", false},
      {"T4=x`y", false},
      {"T5=../x", false},
      {"T6=mysql", false},
      {"T7=INFORMATION_SCHEMA", false},
      {"T8=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 65
      {"T9=", false},
      {"T10=ok,pacote=10;DROP", false},
      {"T11=ok,nada=1", false},
      {"=ok", false},
      {"semigual", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    Registry r;
    if (c.ok) {
      EXPECT_NO_THROW(r.AddSpec(c.spec));
    } else {
      EXPECT_THROW(r.AddSpec(c.spec), RegistryError);
    }
  }
}

TEST(RegistryTest, ReadsTheClientsFile) {
  std::string path = ::testing::TempDir() + "clientes.ini";
  std::ofstream(path) << "# clientes\n[DEMO-TOKEN]\nbanco = comanda_nuvem_demo\npacote=25\n\n"
                         "[OUTRO]\n; comentário\nbanco=outro\ntempocriareq=1000\n";
  Registry r;
  r.LoadFile(path);
  ASSERT_NE(r.Find("DEMO-TOKEN"), nullptr);
  EXPECT_EQ(r.Find("DEMO-TOKEN")->banco, "comanda_nuvem_demo");
  EXPECT_EQ(r.Find("DEMO-TOKEN")->pacote, "25");
  EXPECT_EQ(r.Find("OUTRO")->tempocriareq, "1000");
  EXPECT_EQ(r.FindByBanco("outro")->token, "OUTRO");
  EXPECT_EQ(r.Find("demo-token"), nullptr);  // tokens are exact

  std::ofstream(path) << "[A]\nbanco=x\n[A]\nbanco=y\n";
  Registry twice;
  EXPECT_THROW(twice.LoadFile(path), RegistryError);
  std::ofstream(path) << "banco=x\n";
  Registry orphan;
  EXPECT_THROW(orphan.LoadFile(path), RegistryError);
  std::remove(path.c_str());
}

TEST(OptionsTest, ParsesTheCommandLine) {
  ServiceOptions o = ParseCommandLine({"--data", "/d", "--api-port=0", "--db-socket", "/s",
                                       "--client", "T=b", "--client", "U=c", "--max-body", "1M"});
  EXPECT_EQ(o.dataDir, "/d");
  EXPECT_EQ(o.apiPort, 0);
  EXPECT_EQ(o.db.socket, "/s");
  EXPECT_EQ(o.clientSpecs, (std::vector<std::string>{"T=b", "U=c"}));
  EXPECT_EQ(o.maxRequisitionBody, size_t(1) << 20);
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--api-port", "70000"}, {"--nada"}, {"--data"}, {"--cert", "c"}, {"--max-body", "0"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_THROW(ParseCommandLine(bad), UsageError);
  }
}

}  // namespace
