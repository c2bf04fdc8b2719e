// The registry of clients and the command line of syncora-cloud.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/Options.h"
#include "cloud/Registry.h"

namespace {

using namespace syncora::cloud;

// A spec is "token=banco", optionally followed by comma-separated key=value settings. A fresh
// Registry per case keeps an accepted token from one case out of the next.
TEST(RegistryTest, AcceptsSafeClientsAndRefusesUnsafeOnes) {
  // Accepted specs must not throw at all; refused ones must throw RegistryError and nothing else.
  struct Case {
    const char* spec;
    bool ok;
  } cases[] = {
      {"T1-aK9mQ2xV7pL4wR8tZ1nB=comanda_nuvem_demo", true},
      {"T2-aK9mQ2xV7pL4wR8tZ1nB=Nuvem_2,tempocriareq=60000,pacote=0,charset=utf8mb4", true},
      // 128 random bits at least: 22 Base64 characters, 32 hexadecimal digits.
      {"T3-aK9mQ2xV7pL4wR8tZ1=ok", false},
      {"0123456789abcdef0123456789abcdef=ok", true},
      {"0123456789abcdef0123456789abcde=ok", false},
      {"DEMO-TOKEN=ok", false},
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

// The file is INI-like: a section per token, keys banco, pacote and tempocriareq, blank lines,
// comment lines starting with '#' or ';', and spaces allowed around '='. Values come back as
// strings, such as "25" and "1000".
TEST(RegistryTest, ReadsTheClientsFile) {
  std::string path = ::testing::TempDir() + "clientes.ini";
  std::ofstream(path) << "# clientes\n[DEMO-TOKEN-hV3kQ9zL2xW7pN4m]\nbanco = comanda_nuvem_demo\n"
                         "pacote=25\n\n[OUTRO-TOKEN-bR6tY1cJ8fS5dK0g]\n; comentário\nbanco=outro\n"
                         "tempocriareq=1000\n";
  Registry r;
  r.LoadFile(path);
  ASSERT_NE(r.Find("DEMO-TOKEN-hV3kQ9zL2xW7pN4m"), nullptr);
  EXPECT_EQ(r.Find("DEMO-TOKEN-hV3kQ9zL2xW7pN4m")->banco, "comanda_nuvem_demo");
  EXPECT_EQ(r.Find("DEMO-TOKEN-hV3kQ9zL2xW7pN4m")->pacote, "25");
  EXPECT_EQ(r.Find("OUTRO-TOKEN-bR6tY1cJ8fS5dK0g")->tempocriareq, "1000");
  EXPECT_EQ(r.FindByBanco("outro")->token, "OUTRO-TOKEN-bR6tY1cJ8fS5dK0g");
  EXPECT_EQ(r.Find("demo-token-hv3kq9zl2xw7pn4m"), nullptr);  // tokens are exact

  // The same path is rewritten: a token declared twice, and a key outside any section, each make
  // LoadFile throw.
  std::ofstream(path)
      << "[A-TOKEN-hV3kQ9zL2xW7pN4m]\nbanco=x\n[A-TOKEN-hV3kQ9zL2xW7pN4m]\nbanco=y\n";
  Registry twice;
  EXPECT_THROW(twice.LoadFile(path), RegistryError);
  std::ofstream(path) << "banco=x\n";
  Registry orphan;
  EXPECT_THROW(orphan.LoadFile(path), RegistryError);
  std::remove(path.c_str());
}

// Both "--opt value" and "--opt=value" are accepted; "1M" becomes 1 << 20 = 1048576 bytes.
TEST(OptionsTest, ParsesTheCommandLine) {
  ServiceOptions o =
      ParseCommandLine({"--data", "/d", "--api-port=0", "--db-socket", "/s", "--max-body", "1M",
                        "--statement-time", "60", "--max-statements", "2000"});
  EXPECT_EQ(o.dataDir, "/d");
  EXPECT_EQ(o.apiPort, 0);
  EXPECT_EQ(o.db.socket, "/s");
  EXPECT_EQ(o.maxRequisitionBody, size_t(1) << 20);
  EXPECT_EQ(o.statementSeconds, 60);
  EXPECT_EQ(o.maxStatements, 2000);
  // Refused: a port above 65535, an unknown option, an option missing its value, "--cert c" on its
  // own, and zero for the body limit or the statement time.
  for (auto bad : std::vector<std::vector<std::string>>{{"--api-port", "70000"},
                                                        {"--nada"},
                                                        {"--data"},
                                                        {"--cert", "c"},
                                                        {"--max-body", "0"},
                                                        {"--statement-time", "0"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_THROW(ParseCommandLine(bad), UsageError);
  }
}

// Secrets never travel on the command line, where every user of the machine
// can read them, and files that hold them are their owner's alone.
TEST(OptionsTest, SecretsComeFromPrivateFilesOrTheEnvironmentNeverTheCommandLine) {
  // Each refusal's message must name the safe alternative, "--clients FILE" or
  // "--db-password-file".
  for (auto [args, hint] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--client", "T=b"}, "--clients FILE"},
           {{"--db-password", "x"}, "--db-password-file"}}) {
    SCOPED_TRACE(args[0]);
    try {
      ParseCommandLine(args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(hint), std::string::npos) << e.what();
    }
  }
  const std::string path = ::testing::TempDir() + "segredo";
  std::ofstream(path) << "s3nha-do-arquivo\n";
  // Without perm_options the default is replace, so the file becomes owner read/write plus group
  // read; both options must refuse it with a message mentioning "chmod 600".
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  for (const char* opt : {"--db-password-file", "--clients"}) {
    SCOPED_TRACE(opt);
    try {
      ParseCommandLine({opt, path});
      ADD_FAILURE() << "a file others may read was accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
    }
  }
  // Back to owner read/write only, which both options now accept.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
  ::setenv(kDbPasswordVariable, "s3nha-do-ambiente", 1);
  // With only the environment variable set, the password comes from it. The next line shows that a
  // password file given on the command line wins over the variable.
  EXPECT_EQ(ParseCommandLine({}).db.password, "s3nha-do-ambiente");
  EXPECT_EQ(ParseCommandLine({"--db-password-file", path}).db.password, "s3nha-do-arquivo");
  ::unsetenv(kDbPasswordVariable);
  // With the variable unset and no file, the password falls back to the default ServiceOptions
  // value.
  EXPECT_EQ(ParseCommandLine({}).db.password, ServiceOptions().db.password);
  std::remove(path.c_str());
}

}  // namespace
