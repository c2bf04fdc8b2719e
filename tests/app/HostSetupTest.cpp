// The host system's setup file and the agent's own INI file.
#include <gtest/gtest.h>

#include "app/HostSetup.h"
#include "support/ScratchFolder.h"

namespace syncora::app {
namespace {

using test::ScratchFolder;

struct HostCase {
  const char* name;
  QByteArray content;
  QString ipbanco;
  QString role;
};

TEST(HostSetup, ServerAddressAndRole) {
  const HostCase cases[] = {
      {"only line", "IPSERVER=127.0.0.1", "127.0.0.1", "SERV"},
      {"blanks around", "   IPSERVER=localhost \t \n", "localhost", "SERV"},
      {"blank after equals", "IPSERVER= 127.0.0.1\n", " 127.0.0.1", "TERM"},
      {"capitals", "IPSERVER=LOCALHOST\n", "LOCALHOST", "TERM"},
      {"another address", "IPSERVER=192.168.0.10\n", "192.168.0.10", "TERM"},
      {"last line wins", "IPSERVER=192.168.0.10\nNOME=x\nIPSERVER=127.0.0.1\n", "127.0.0.1",
       "SERV"},
      {"key is case-sensitive", "ipserver=127.0.0.1\n", "", "TERM"},
      {"no such line", "[GERAL]\nBANCO=comanda\n", "", "TERM"},
      // The value starts at the 10th character of the trimmed line, wherever
      // the key stands in it.
      {"key inside the line", "XIPSERVER=127.0.0.1\n", "=127.0.0.1", "TERM"},
      {"cut to 25 characters", "IPSERVER=127.0.0.1AAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
       "127.0.0.1AAAAAAAAAAAAAAAA", "TERM"},
      {"CRLF line ends", "[SERVIDOR]\r\nIPSERVER=127.0.0.1\r\nPORTA=3306\r\n", "127.0.0.1", "SERV"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFIPSERVER=127.0.0.1\r\n", "127.0.0.1", "SERV"},
      {"empty file", "", "", "TERM"},
      {"very long line", QByteArray(1 << 20, 'x') + "\nIPSERVER=localhost\n", "localhost", "SERV"},
      {"binary junk", QByteArray("\x00\xff\xfe\x01IPSERVER=\x80\x81\n\x00", 17), "ER=\u0080\u0081",
       "TERM"},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ReadHostSetup(dir.Write("Setup.ini", c.content));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.ipbanco, c.ipbanco);
    EXPECT_EQ(MachineRole(r.ipbanco), c.role);
  }
}

TEST(HostSetup, MissingFileOrFolderIsAnError) {
  ScratchFolder dir;
  auto missing = ReadHostSetup(dir.File("nao-existe.ini"));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.error.contains("nao-existe.ini"));
  auto folder = ReadHostSetup(dir.Path());
  EXPECT_FALSE(folder.ok);
  EXPECT_FALSE(folder.error.isEmpty());
}

TEST(AgentIni, SectionAndKeyIgnoreCase) {
  struct Case {
    const char* name;
    QByteArray content;
    QString token;
  } cases[] = {
      {"plain", "[APIREPLICADOR]\nTOKEN=abc123\n", "abc123"},
      {"other case", "[apiReplicador]\r\ntoken = abc123 \r\n", "abc123"},
      {"other section only", "[OUTRA]\nTOKEN=x\n", ""},
      {"key in the wrong section", "[OUTRA]\nTOKEN=x\n[APIREPLICADOR]\nNOME=y\n", ""},
      {"first of two sections wins", "[APIREPLICADOR]\nTOKEN=a\n[APIREPLICADOR]\nTOKEN=b\n", "a"},
      {"empty value", "[APIREPLICADOR]\nTOKEN=\n", ""},
      {"quoted value", "[APIREPLICADOR]\nTOKEN=\"a b\"\n", "a b"},
      {"comment", "[APIREPLICADOR]\n;TOKEN=x\nTOKEN=y\n", "y"},
      {"BOM", "\xEF\xBB\xBF[APIREPLICADOR]\nTOKEN=z\n", "z"},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadIniValue(dir.Write("Setup.ini", c.content), "APIREPLICADOR", "TOKEN"), c.token);
  }
  EXPECT_EQ(ReadIniValue(dir.File("nao-existe.ini"), "APIREPLICADOR", "TOKEN"), "");
}

TEST(Version, CaptionFromCompactVersion) {
  EXPECT_EQ(VersionCaption("20230601"), "V.2023.06.01");
}

}  // namespace
}  // namespace syncora::app
