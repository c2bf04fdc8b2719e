// The dump of the local database against the private MariaDB server: a
// database with every kind of column and awkwardly named tables is dumped,
// replayed with the mariadb client into another database and compared table by
// table; progress, the archive, and what a failed dump leaves behind.
#include "fullsync/Dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fullsync/DumpFormat.h"
#include "platform/Settings.h"
#include "store/Connection.h"
#include "support/LockHolder.h"
#include "support/ScopedSetting.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"

namespace syncora::fullsync {
namespace {

namespace fs = std::filesystem;

const std::string kSource = "dumptest_src_" + std::to_string(::getpid());
const std::string kTarget = "dumptest_dst_" + std::to_string(::getpid());

// The agent's account on a database of the test, as the backup connects.
store::ConnectionParams ParamsFor(const std::string& database) {
  return test::AgentParams(database);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The mariadb command-line client, as an operator would replay the script.
std::string Client(const std::string& database, const std::string& account = "-unorvik -p83069") {
  const Settings& s = AppSettings();
  std::string command = "mariadb --no-defaults " + account + " ";
  if (!s.dbSocket.empty()) {
    command += "--protocol=socket --socket=" + ShellQuote(s.dbSocket);
  } else {
    command += "--protocol=tcp -h 127.0.0.1 -P " + std::to_string(s.dbPort);
  }
  return command + " " + ShellQuote(database);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    if (status != 0) out += "\n[exit status " + std::to_string(status) + "]";
  }
  return out;
}

// The script with every _binary'...' literal taken out: the text around them.
std::string WithoutBinaryLiterals(const std::string& script) {
  std::string text;
  size_t at = 0;
  for (size_t found; (found = script.find("_binary'", at)) != std::string::npos;) {
    text.append(script, at, found - at);
    size_t p = found + 8;
    while (p < script.size() && script[p] != '\'') p += script[p] == '\\' ? 2 : 1;
    at = p + 1;
  }
  if (at < script.size()) text.append(script, at, std::string::npos);
  return text;
}

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (extra == 9 || i + extra >= s.size() + (extra ? 0 : 1)) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Every column kind, the extremes of each, and the bytes that break naive
// quoting; tables whose names need backticks; MyISAM and InnoDB.
const char* const kFixture = R"SQL(
SET NAMES utf8mb4;
SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', time_zone = '+00:00';
CREATE TABLE tipos (
  id INT AUTO_INCREMENT PRIMARY KEY,
  ti TINYINT, us SMALLINT UNSIGNED, mi MEDIUMINT, bi BIGINT, ub BIGINT UNSIGNED,
  de DECIMAL(30,10), fl FLOAT, fd FLOAT(7,3), db DOUBLE, bt BIT(13), b1 BIT(1),
  dt DATE, dtm DATETIME(6), ts TIMESTAMP NULL DEFAULT NULL, tm TIME(3), yr YEAR,
  ch CHAR(10), vc VARCHAR(300), tx TEXT CHARACTER SET utf8mb4,
  lt LONGTEXT CHARACTER SET utf8mb4, cz VARCHAR(50) CHARACTER SET cp1250,
  bn BINARY(4), vb VARBINARY(300), bl BLOB, lb LONGBLOB,
  en ENUM('a','b','São','日本') CHARACTER SET utf8mb4, st SET('x','y','z'),
  js JSON, pt POINT NULL, ip INET6 NULL, uu UUID NULL,
  gv BIGINT AS (id * 2) VIRTUAL,
  gs INT AS (ti + mi) STORED
) ENGINE=InnoDB DEFAULT CHARSET=latin1;
INSERT INTO tipos (id) VALUES (0);
INSERT INTO tipos (ti, us, mi, bi, ub, de, fl, fd, db, bt, b1, dt, dtm, ts, tm, yr, ch, vc, tx,
                   lt, cz, bn, vb, bl, lb, en, st, js, pt, ip, uu) VALUES
 (-128, 65535, -8388608, -9223372036854775808, 18446744073709551615,
  -12345678901234567890.0123456789, 1.00000012, 1234.567, 0.1e0 + 0.2e0, b'1010101010101', b'1',
  '0000-00-00', '0000-00-00 00:00:00', '1970-01-01 00:00:01', '-838:59:59.999', 1901,
  'O''Rei\\', UNHEX(@latin1), 'São Paulo 日本 😀 \'aspas\' barra\\ "duplas"',
  REPEAT('texto longo ação 😀 ', 20000), 'Łódź', 0x00FF0A27, UNHEX(@bytes), UNHEX(@bytes),
  REPEAT(UNHEX(@bytes), 5000), 'São', 'x,z', '{"a": "x\\"y", "b": [1, 2.5, null], "c": "日本"}',
  ST_PointFromText('POINT(1.5 -2.25)'), '2001:db8::ff00:42:8329',
  '123e4567-e89b-12d3-a456-426655440000'),
 (127, 0, 8388607, 9223372036854775807, 0, 0.0000000001, 16777217, -0.001,
  1.7976931348623157e308, b'0', b'0', '9999-12-31', '9999-12-31 23:59:59.999999',
  '2038-01-19 03:14:07', '838:59:59', 2155, '', '', '', '', 'plain', '', '', '', '', '日本', '',
  '[]', NULL, '::1', NULL),
 (0, 1, 2, 3, 4, 5.5, 3.40282e38, 0.5, 4.9e-324, b'1', b'1', '2000-02-29', '2000-02-29 12:00:00',
  '2001-09-09 01:46:40.5', '00:00:00.001', 0, 'a', 'linha\nquebra\r\n\0 nul \Z fim', '\0\Z\n\r',
  '-0', 'ASCII only', 0x5C5C2700, 0x5C27225C, 'texto\0', '', 'a', 'x,y,z', '"só"', NULL, NULL,
  NULL),
 (NULL, NULL, NULL, NULL, NULL, -0.5, 1.17549435e-38, NULL, -1.2345678901234567e-300, NULL, NULL,
  '1000-01-01', '1000-01-01 00:00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE `select` (`from` INT PRIMARY KEY, `order` VARCHAR(20), `a b` DECIMAL(5,2))
  ENGINE=MyISAM;
INSERT INTO `select` VALUES (1, 'where', 1.5), (2, NULL, -999.99);
CREATE TABLE `nome com espaço` (`x``y` INT, txt TEXT CHARACTER SET utf8mb4) ENGINE=InnoDB;
INSERT INTO `nome com espaço` VALUES (1, 'ç'), (2, '😀');
CREATE TABLE `a``b,c` (id INT) ENGINE=MyISAM;
INSERT INTO `a``b,c` VALUES (1), (2);
CREATE TABLE `日本_pedidos` (id INT PRIMARY KEY, nome VARCHAR(50))
  ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO `日本_pedidos` VALUES (1, '寿司'), (2, 'ramen');
CREATE TABLE vazia (id INT) ENGINE=MyISAM;
CREATE TABLE grande (id INT PRIMARY KEY, txt VARCHAR(255), bin VARBINARY(64), js JSON)
  ENGINE=MyISAM;
INSERT INTO grande SELECT seq, CONCAT(REPEAT('linha ', 30), seq, ' \'q\' \\b'),
  UNHEX(SHA2(seq, 256)), JSON_OBJECT('n', seq) FROM seq_1_to_12000;
CREATE TRIGGER grande_ins BEFORE INSERT ON grande FOR EACH ROW SET NEW.txt = CONCAT('T', NEW.txt);
CREATE TABLE inv (id INT, s INT INVISIBLE) ENGINE=InnoDB;
INSERT INTO inv (id, s) VALUES (1, 10), (2, 20);
CREATE TABLE pai (id INT PRIMARY KEY) ENGINE=InnoDB;
CREATE TABLE filho (id INT PRIMARY KEY, pai INT, FOREIGN KEY (pai) REFERENCES pai (id))
  ENGINE=InnoDB;
INSERT INTO pai VALUES (1), (2);
INSERT INTO filho VALUES (10, 1), (20, 2), (30, NULL);
CREATE TABLE reais (id INT PRIMARY KEY, f FLOAT, d DOUBLE, fu FLOAT UNSIGNED) ENGINE=MyISAM;
INSERT INTO reais SELECT seq, (RAND(seq) - 0.5) * POW(10, CAST(seq % 76 AS SIGNED) - 38),
  (RAND(seq + 1) - 0.5) * POW(10, CAST(seq % 600 AS SIGNED) - 300), RAND(seq + 2) * POW(2, CAST(seq % 200 AS SIGNED) - 100)
  FROM seq_1_to_6000;
INSERT INTO reais VALUES (0, 1.4e-45, 4.9e-324, 3.4028234e38);
CREATE VIEW v_tipos AS SELECT id, ch FROM tipos;
CREATE FUNCTION conta_um(x DECIMAL(5,2)) RETURNS DECIMAL(5,2) DETERMINISTIC RETURN x + 1;
CREATE PROCEDURE zera_vazia() BEGIN DELETE FROM vazia; SELECT 'a;;b'; END;
CREATE VIEW v_conta AS SELECT COUNT(*) AS n, conta_um(1) AS um FROM v_tipos;
CREATE TRIGGER sel_upd BEFORE UPDATE ON `select` FOR EACH ROW BEGIN
  SET NEW.`order` = CONCAT(NEW.`order`, ';;');
  SET NEW.`a b` = conta_um(NEW.`a b`);
END;
CREATE TABLE m_base (id INT PRIMARY KEY) ENGINE=MyISAM;
INSERT INTO m_base VALUES (1), (2), (3);
CREATE TABLE m_todas (id INT NOT NULL, INDEX (id)) ENGINE=MERGE UNION=(m_base) INSERT_METHOD=LAST;
)SQL";

// In byte order, as the test sorts the names it compares.
const std::vector<std::string> kTables = {
    "a`b,c",           "binarios", "filho", "grande", "inv",   "m_base", "m_todas",
    "nome com espaço", "pai",      "reais", "select", "tipos", "vazia",  "日本_pedidos"};

std::string Bytes(int from, int to) {
  std::string bytes;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) {
    bytes += static_cast<char>(i);
  }
  return bytes;
}

// Every pair of byte values, one after the other: each escaped byte next to
// each other byte, in both orders.
std::string EveryPair() {
  std::string bytes;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      bytes += static_cast<char>(a);
      bytes += static_cast<char>(b);
    }
  }
  return bytes;
}

// Values for every binary column type. The columns take the values they can
// hold (the others get NULL), so each type holds every byte value.
struct BinaryCase {
  const char* name;
  std::string bytes;
};
const std::vector<BinaryCase> kBinaryCases = {
    {"bytes 0 to 254", Bytes(0, 254)},
    {"bytes 255 down to 1", Bytes(255, 1)},
    {"every byte", Bytes(0, 255)},
    {"every pair", EveryPair()},
    // UTF-8 lead bytes before a quote, a backslash or the end: a client that
    // reads the script as UTF-8 must still see each escape.
    {"lead bytes before escapes", "\xC3'\xC3\\\xE6\x97\\'\xF0\x9F\x98'\\\xE2\x82"},
    {"escapes only", std::string("\0\n\r\x1A\\'\"", 7)},
    {"empty", ""},
    {"one high byte", "\xFF"},
};
struct BinaryColumn {
  const char* name;
  const char* type;
  size_t capacity;
};
const std::vector<BinaryColumn> kBinaryColumns = {
    {"bn", "BINARY(255)", 255},
    {"vb", "VARBINARY(1000)", 1000},
    {"cb", "VARCHAR(300) CHARACTER SET binary", 300},
    {"tb", "TINYBLOB", 255},
    {"bl", "BLOB", 65535},
    {"mb", "MEDIUMBLOB", 16777215},
    {"lb", "LONGBLOB", 4294967295u},
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The case's value as the column holds it (BINARY pads with zero bytes).
std::string Stored(const BinaryColumn& column, const std::string& bytes) {
  if (bytes.size() > column.capacity) return "NULL";
  std::string stored = bytes;
  if (std::string_view(column.type).rfind("BINARY(", 0) == 0) stored.resize(255, '\0');
  return Hex(stored);
}

std::string BinaryFixture() {
  std::string sql = "CREATE TABLE binarios (id INT PRIMARY KEY";
  for (const BinaryColumn& c : kBinaryColumns) sql += std::string(", ") + c.name + " " + c.type;
  sql += ") ENGINE=InnoDB;\n";
  for (size_t i = 0; i < kBinaryCases.size(); ++i) {
    sql += "INSERT INTO binarios VALUES (" + std::to_string(i + 1);
    for (const BinaryColumn& c : kBinaryColumns) {
      const std::string& bytes = kBinaryCases[i].bytes;
      sql += bytes.size() > c.capacity ? std::string(",NULL") : ",X'" + Hex(bytes) + "'";
    }
    sql += ");\n";
  }
  return sql;
}

std::string HexOfEveryByte(int from) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (int i = from; i < 256; ++i) {
    hex += digits[i >> 4];
    hex += digits[i & 15];
  }
  return hex;
}

class DumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::EnsureTestDb();
    source_ = std::make_unique<test::AgentDatabase>(kSource);
    store::Connection src(test::SetupParams(kSource));
    src.Execute("SET @latin1 = '" + HexOfEveryByte(1) + "', @bytes = '" + HexOfEveryByte(0) + "';" +
                kFixture + BinaryFixture());
  }
  static void TearDownTestSuite() {
    source_.reset();
    test::Exec("DROP DATABASE IF EXISTS " + kTarget);
  }

  // Files of the backup folder whose name holds `part`.
  std::vector<std::string> FilesWith(const fs::path& folder, const std::string& part) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) names.push_back(name);
    }
    return names;
  }

  test::ScratchFolder scratch_;
  const fs::path dir_ = scratch_.Path().toStdString();
  static inline std::unique_ptr<test::AgentDatabase> source_;
};

// What replaying a script needs on its database, and no more (README,
// "Restoring a backup script").
constexpr const char* kRestorePrivileges =
    "CREATE, DROP, ALTER, INDEX, SELECT, INSERT, UPDATE, DELETE, LOCK TABLES, CREATE VIEW, "
    "TRIGGER, CREATE ROUTINE, ALTER ROUTINE";

std::string Ident(const std::string& name) {
  std::string quoted = "`";
  for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
  return quoted + "`";
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string Literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string Scalar(store::Connection& c, const std::string& sql) {
  store::Result r = c.Query(sql);
  return r.Eof() ? "" : std::string(r.View(0));
}

std::string Checksum(store::Connection& c, const std::string& db, const std::string& table) {
  store::Result r = c.Query("CHECKSUM TABLE " + Ident(db) + "." + Ident(table) + " EXTENDED");
  return r.Eof() ? "(none)" : r.AsString("Checksum");
}

TEST_F(DumpTest, ReplayedScriptRecreatesEveryTableAndRow) {
  // Where the account can read them, triggers and routines go along.
  test::AgentGrant triggers("TRIGGER", Ident(kSource) + ".*");
  test::AgentGrant routines("SELECT", "mysql.proc");
  store::Connection src(ParamsFor(kSource));
  std::vector<std::string> tables = ListTables(src);
  EXPECT_EQ(Sorted(tables), kTables) << "views are not tables to copy";

  // The target already holds a table of the same name with other rows.
  store::Connection admin(test::SetupParams());
  admin.Execute("DROP DATABASE IF EXISTS " + kTarget + "; CREATE DATABASE " + kTarget +
                "; CREATE TABLE " + kTarget + ".vazia (x TEXT); INSERT INTO " + kTarget +
                ".vazia VALUES ('stale')");

  // A view handed over by name is skipped, not dumped as a table.
  std::vector<std::string> asked = tables;
  asked.push_back("v_tipos");
  ScriptBackup backup(dir_ / "Backup", "cliente_db");
  backup.Dump(src, asked, {});
  backup.Zip();

  const std::string script = ReadAll(backup.ScriptPath());
  // Raw bytes only inside binary literals: all the rest is UTF-8 text.
  EXPECT_TRUE(IsValidUtf8(WithoutBinaryLiterals(script)));
  // Binary values travel as their bytes, not as hexadecimal twice their size.
  const size_t binaryRows = script.find("INSERT INTO `binarios` VALUES ");
  ASSERT_NE(binaryRows, std::string::npos);
  const std::string binaryInsert =
      script.substr(binaryRows, script.find('\n', binaryRows) - binaryRows);
  size_t binaryBytes = 0;
  for (const BinaryCase& value : kBinaryCases) {
    for (const BinaryColumn& c : kBinaryColumns) {
      if (value.bytes.size() <= c.capacity) binaryBytes += value.bytes.size();
    }
  }
  EXPECT_LT(binaryInsert.size(), binaryBytes + binaryBytes / 10 + 1000);
  EXPECT_EQ(script.find("CREATE TABLE `v_tipos`"), std::string::npos);
  EXPECT_EQ(script.find("DEFINER="), std::string::npos) << "the copy belongs to whoever replays it";
  // The rows of a MERGE table are those of its tables: loaded, they would
  // land there a second time.
  EXPECT_EQ(script.find("INSERT INTO `m_todas`"), std::string::npos);
  // Triggers come after their table's rows, so loading them fires nothing.
  EXPECT_LT(script.find("INSERT INTO `grande`"), script.find("TRIGGER `grande_ins`"));
  EXPECT_NE(script.find("DROP TABLE IF EXISTS `a``b,c`;\nCREATE TABLE `a``b,c`"),
            std::string::npos);
  EXPECT_NE(script.find("LOCK TABLES `select` WRITE;\nINSERT INTO `select` VALUES (1,'where',1.50)"
                        ",(2,NULL,-999.99);\nUNLOCK TABLES;"),
            std::string::npos);
  // Generated columns get no values (MySQL refuses them; MariaDB only warns),
  // which takes a column list; an invisible column needs one to get its value.
  const auto columnList = [&](const std::string& table) {
    size_t at = script.find("INSERT INTO " + table + " ");
    return at == std::string::npos ? "" : script.substr(at, script.find(" VALUES ", at) - at);
  };
  EXPECT_EQ(columnList("`inv`"), "INSERT INTO `inv` (`id`,`s`)");
  EXPECT_NE(columnList("`tipos`").find("`uu`)"), std::string::npos);
  EXPECT_EQ(columnList("`tipos`").find("`gv`"), std::string::npos);
  EXPECT_EQ(columnList("`tipos`").find("`gs`"), std::string::npos);
  // The big table spreads over several INSERTs, none over the packet bound
  // (only a single row bigger than the bound, as in `tipos`, may pass it).
  size_t inserts = 0;
  size_t longest = 0;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("INSERT INTO `grande`", 0) != 0) continue;
    ++inserts;
    longest = std::max(longest, line.size());
  }
  EXPECT_GE(inserts, 3u);
  EXPECT_LE(longest, 1000u * 1000u);

  // Replayed as a restore service runs it: the command-line client in binary
  // mode, on an account that may only build and fill that one database.
  admin.Execute("DROP USER IF EXISTS 'restaura'@'localhost'");
  admin.Execute("CREATE USER 'restaura'@'localhost' IDENTIFIED BY 'r3st'");
  admin.Execute("GRANT " + std::string(kRestorePrivileges) + " ON " + kTarget +
                ".* TO 'restaura'@'localhost'");
  const std::string replay = Shell(Client(kTarget, "-urestaura -pr3st") + " --binary-mode < " +
                                   ShellQuote(backup.ScriptPath().string()));
  ASSERT_EQ(replay, "") << "the mariadb client rejected the script";

  store::Connection dst(test::SetupParams(kTarget));
  EXPECT_EQ(Sorted(ListTables(dst)), kTables);
  // The checks below name tables outside latin1.
  src.Execute("SET NAMES utf8mb4");
  dst.Execute("SET NAMES utf8mb4");
  for (const std::string& table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Checksum(dst, kTarget, table), Checksum(src, kSource, table));
    auto definition = [&](store::Connection& c) {
      store::Result r = c.Query("SHOW CREATE TABLE " + Ident(table));
      return std::string(r.View(1));
    };
    EXPECT_EQ(definition(dst), definition(src));
  }
  // Triggers, routines and views came along, and work.
  for (const char* objects :
       {"SELECT GROUP_CONCAT(TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, "
        "ACTION_STATEMENT ORDER BY TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE "
        "TRIGGER_SCHEMA = DATABASE()",
        "SELECT GROUP_CONCAT(ROUTINE_TYPE, ROUTINE_NAME, ROUTINE_DEFINITION ORDER BY ROUTINE_NAME) "
        "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()",
        "SELECT GROUP_CONCAT(TABLE_NAME, VIEW_DEFINITION ORDER BY TABLE_NAME) FROM "
        "information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE()",
        "SELECT CONCAT(n, '|', um) FROM v_conta", "SELECT COUNT(*) FROM m_todas"}) {
    SCOPED_TRACE(objects);
    const std::string expected = Scalar(src, objects);
    EXPECT_NE(expected, "");
    // View definitions name their database.
    std::string got = Scalar(dst, objects);
    for (size_t at = got.find(kTarget); at != std::string::npos; at = got.find(kTarget, at))
      got.replace(at, kTarget.size(), kSource);
    EXPECT_EQ(got, expected);
  }
  dst.Execute("UPDATE `select` SET `order` = 'x' WHERE `from` = 1");
  EXPECT_EQ(Scalar(dst, "SELECT CONCAT(`order`, '|', `a b`) FROM `select` WHERE `from` = 1"),
            "x;;|2.50");
  // Values a checksum would also catch, spelled out for the reader.
  store::Result row = dst.Query(
      "SELECT (SELECT fl FROM tipos WHERE id = 2) = 16777216 AS exact, "
      "(SELECT HEX(vb) FROM tipos WHERE id = 1) = '" +
      HexOfEveryByte(0) +
      "' AS bytes, "
      "(SELECT dt FROM tipos WHERE id = 2) AS dt");
  EXPECT_EQ(row.AsString("exact"), "1");
  EXPECT_EQ(row.AsString("bytes"), "1");
  EXPECT_EQ(row.AsString("dt"), "9999-12-31");
  // Every binary type, every byte value, byte for byte.
  for (size_t i = 0; i < kBinaryCases.size(); ++i) {
    SCOPED_TRACE(kBinaryCases[i].name);
    for (const BinaryColumn& c : kBinaryColumns) {
      SCOPED_TRACE(c.type);
      EXPECT_EQ(Scalar(dst, std::string("SELECT COALESCE(HEX(") + c.name +
                                "), 'NULL') FROM binarios WHERE id = " + std::to_string(i + 1)),
                Stored(c, kBinaryCases[i].bytes));
    }
  }

  // The archive: one deflated entry, named without the folder, holding the script.
  const std::string zip = ShellQuote(backup.ArchivePath().string());
  EXPECT_NE(Shell("unzip -t " + zip).find("No errors detected"), std::string::npos);
  EXPECT_EQ(Shell("zipinfo -1 " + zip), "cliente_db.sql\n");
  EXPECT_NE(
      Shell("zipinfo -v " + zip).find("compression method:                             deflated"),
      std::string::npos);
  EXPECT_EQ(Shell("unzip -p " + zip), script);
  EXPECT_TRUE(FilesWith(dir_ / "Backup", ".deflate.").empty()) << "temporary file left behind";
  // The restore account defines the copy's views and triggers: it goes last.
  admin.Execute("DROP USER 'restaura'@'localhost'");
}

// The backup with what a restaurant's server grants the agent (no global
// privilege, no TRIGGER, no reading of other owners' routines), and with
// RELOAD and PROCESS given as well: the dump succeeds either way and replays
// into a copy with the same tables, rows and view. Each step the account may
// not take is said in one line naming the missing privilege; what it may read
// goes along (the routine it owns), what it may not is left out.
TEST_F(DumpTest, WhatTheAccountMayNotDoIsLeftOutAndSaid) {
  const std::string source = "dumptest_grant_" + std::to_string(::getpid());
  const std::string copy = "dumptest_grant_copia_" + std::to_string(::getpid());
  test::AgentDatabase db(source);
  store::Connection(test::SetupParams(source))
      .Execute(
          "CREATE TABLE sqllog (COD INT AUTO_INCREMENT PRIMARY KEY, SQLTEXT TEXT) ENGINE=MyISAM;"
          "INSERT INTO sqllog (SQLTEXT) VALUES ('UPDATE mesas SET n = 2');"
          "CREATE TABLE mesas (id INT PRIMARY KEY, n INT) ENGINE=MyISAM;"
          "INSERT INTO mesas VALUES (1, 4), (2, 6);"
          "CREATE TABLE pedidos (id INT PRIMARY KEY, mesa INT, total DECIMAL(8,2)) ENGINE=InnoDB;"
          "INSERT INTO pedidos VALUES (10, 1, 25.50), (11, 2, 7.00);"
          "CREATE TRIGGER pedidos_total BEFORE INSERT ON pedidos FOR EACH ROW "
          "SET NEW.total = GREATEST(NEW.total, 0);"
          "CREATE VIEW v_mesas AS SELECT m.id, m.n, SUM(p.total) AS total FROM mesas m "
          "LEFT JOIN pedidos p ON p.mesa = m.id GROUP BY m.id, m.n;"
          "CREATE DEFINER = 'norvik'@'localhost' FUNCTION do_agente() RETURNS INT RETURN 1;"
          "CREATE PROCEDURE do_outro() SELECT 2;");
  const std::vector<std::string> tables = {"mesas", "pedidos", "sqllog"};
  const struct {
    const char* given;  // besides the restaurant's privileges
    std::vector<std::string> missing;
  } cases[] = {
      {"", {"RELOAD", "PROCESS", "TRIGGER", "SELECT em mysql.proc"}},
      {"RELOAD, PROCESS", {"TRIGGER", "SELECT em mysql.proc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.given ? c.given : "the restaurant's privileges");
    std::optional<test::AgentGrant> grant;
    if (*c.given) grant.emplace(c.given, "*.*");
    store::Connection agent(ParamsFor(source));
    ScriptBackup backup(dir_ / "Backup", "grant");
    DumpMoment moment;
    ASSERT_NO_THROW(moment = backup.Dump(agent, tables, {}));
    EXPECT_EQ(moment.sqllogCodes, std::vector<std::int64_t>{1});

    // One line per missing privilege, naming it.
    ASSERT_EQ(moment.notes.size(), c.missing.size()) << ::testing::PrintToString(moment.notes);
    for (size_t i = 0; i < c.missing.size(); ++i) {
      EXPECT_EQ(moment.notes[i].rfind("Backup sem o privilégio " + c.missing[i] + ": ", 0), 0u)
          << moment.notes[i];
    }
    EXPECT_NE(moment.notes[moment.notes.size() - 2].find("pedidos_total"), std::string::npos);
    const std::string script = ReadAll(backup.ScriptPath());
    EXPECT_EQ(script.find("pedidos_total"), std::string::npos);
    EXPECT_NE(script.find("FUNCTION `do_agente`"), std::string::npos);
    EXPECT_EQ(script.find("do_outro"), std::string::npos);

    // Replayed as a restore service runs it, the copy has every table and the view.
    test::Exec("DROP DATABASE IF EXISTS " + copy + "; CREATE DATABASE " + copy +
               "; DROP USER IF EXISTS 'restaura_g'@'localhost';"
               "CREATE USER 'restaura_g'@'localhost' IDENTIFIED BY 'r3st'; GRANT " +
               kRestorePrivileges + " ON " + copy + ".* TO 'restaura_g'@'localhost'");
    EXPECT_EQ(Shell(Client(copy, "-urestaura_g -pr3st") + " --binary-mode < " +
                    ShellQuote(backup.ScriptPath().string())),
              "");
    store::Connection setup(test::SetupParams());
    for (const std::string& table : tables) {
      EXPECT_EQ(Checksum(setup, copy, table), Checksum(setup, source, table)) << table;
    }
    EXPECT_EQ(test::Column("SELECT CONCAT(id, '|', n, '|', total) FROM " + copy + ".v_mesas"),
              test::Column("SELECT CONCAT(id, '|', n, '|', total) FROM " + source + ".v_mesas"));
    EXPECT_EQ(test::Scalar("SELECT " + copy + ".do_agente()"), "1");
    test::Exec("DROP DATABASE " + copy + "; DROP USER 'restaura_g'@'localhost'");
  }
}

TEST_F(DumpTest, ProgressEndsEveryTableAtHundredAndSessionIsPutBack) {
  store::Connection src(ParamsFor(kSource));
  auto settings = [&] {
    store::Result r = src.Query(
        "SELECT CONCAT_WS('|', @@character_set_client, @@character_set_results, "
        "@@collation_connection, @@time_zone, @@sql_mode, @@net_write_timeout, "
        "@@lock_wait_timeout, @@innodb_lock_wait_timeout) AS s");
    return r.AsString("s");
  };
  const std::string before = settings();

  struct Call {
    std::string name;
    int number, count, percent;
  };
  std::vector<Call> calls;
  DumpTables(src, kTables, dir_ / "x.sql", [&](const std::string& n, int num, int count, int pct) {
    calls.push_back({n, num, count, pct});
  });

  ASSERT_FALSE(calls.empty());
  const int count = static_cast<int>(kTables.size());
  // The tables without a snapshot come first (read while the lock holds),
  // then the InnoDB ones and those whose rows live elsewhere (MERGE), each
  // group in the given order.
  std::vector<std::string> order;
  store::Connection names(ParamsFor(kSource));
  names.Execute("SET NAMES utf8mb4");
  for (bool innodb : {false, true}) {
    for (const std::string& table : kTables) {
      const bool isInnodb =
          Scalar(names,
                 "SELECT ENGINE IN ('InnoDB', 'MRG_MyISAM') FROM information_schema.TABLES "
                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                     Literal(table)) == "1";
      if (isInnodb == innodb) order.push_back(table);
    }
  }
  EXPECT_EQ(calls.back().name, order.back());
  EXPECT_EQ(calls.back().number, count);
  EXPECT_EQ(calls.back().percent, 100);
  std::map<std::string, std::vector<int>> byTable;
  int lastNumber = 0;
  for (const Call& c : calls) {
    EXPECT_EQ(c.count, count);
    EXPECT_GE(c.number, lastNumber) << "tables are reported in order";
    lastNumber = c.number;
    EXPECT_EQ(c.name, order[static_cast<size_t>(c.number - 1)]);
    byTable[c.name].push_back(c.percent);
  }
  for (const auto& [table, percents] : byTable) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
  }
  EXPECT_EQ(byTable.size(), kTables.size());
  // A table of many rows moves the bar on its way, not only at its end.
  const auto& big = byTable["grande"];
  EXPECT_TRUE(std::any_of(big.begin(), big.end(), [](int p) { return p > 0 && p < 100; }));

  EXPECT_EQ(settings(), before) << "the connection is left as the dump found it";
}

// A failed dump leaves the archive of an earlier run as it was, removes its
// temporary files, and gives nothing to compress.
TEST_F(DumpTest, FailedDumpKeepsTheEarlierArchive) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, std::vector<std::string>& tables)> arrange;
    bool killMidway;  // the server ends the dumping connection while it streams rows
    bool databaseError;
  };
  const Case cases[] = {
      {"a table that does not exist",
       [](const fs::path&, std::vector<std::string>& tables) { tables.push_back("sumiu"); }, false,
       true},
      {"a script that cannot be created",
       [](const fs::path& folder, std::vector<std::string>&) {
         fs::create_directories(folder / "cliente.sql");  // a folder in its place
       },
       false, false},
      {"a full disk",
       [](const fs::path& folder, std::vector<std::string>&) {
         fs::create_symlink("/dev/full", folder / "cliente.sql");
       },
       false, false},
      {"a connection lost in the middle of a table", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / c.what;
    fs::create_directories(folder);
    { std::ofstream(folder / "cliente.zip") << "archive of an earlier run"; }
    std::vector<std::string> tables = kTables;
    if (c.arrange) c.arrange(folder, tables);

    store::Connection src(ParamsFor(kSource));
    const std::string id = src.Query("SELECT CONNECTION_ID() AS id").AsString("id");
    bool killed = false;
    DumpProgressFn progress;
    if (c.killMidway) {
      progress = [&](const std::string& table, int, int, int percent) {
        if (killed || table != "grande" || percent == 0) return;
        store::Connection other;
        other.Execute("KILL CONNECTION " + id);
        killed = true;
      };
    }

    ScriptBackup backup(folder, "cliente");
    if (c.databaseError) {
      EXPECT_THROW(backup.Dump(src, tables, progress), store::DbError);
    } else {
      EXPECT_THROW(backup.Dump(src, tables, progress), std::runtime_error);
    }
    EXPECT_EQ(killed, c.killMidway);
    EXPECT_THROW(backup.Zip(), std::logic_error);
    EXPECT_EQ(ReadAll(folder / "cliente.zip"), "archive of an earlier run");
    EXPECT_TRUE(FilesWith(folder, ".deflate.").empty());
    EXPECT_EQ(FilesWith(folder, ".zip").size(), 1u);
  }

  // A backup folder that cannot be made (a file stands in the way).
  { std::ofstream(dir_ / "file") << "x"; }
  store::Connection src(ParamsFor(kSource));
  ScriptBackup nowhere(dir_ / "file" / "Backup", "cliente");
  EXPECT_THROW(nowhere.Dump(src, kTables, {}), std::runtime_error);
}

// With sqllog in MyISAM its rows are visible before their unit commits: the
// dump's moment waits until no InnoDB change is left open, so that no sqllog
// row of the moment belongs to work the snapshot misses (archived with the
// dump, that statement would be lost); changes that never commit fail the dump.
// So it is with the global read lock and, where the account may not take it,
// around the snapshot alone; both need PROCESS to see the transactions.
TEST_F(DumpTest, MomentWaitsForOpenChangesWhenSqllogHasNoSnapshot) {
  for (const char* privileges : {"RELOAD, PROCESS", "PROCESS"}) {
    SCOPED_TRACE(privileges);
    test::AgentGrant grant(privileges, "*.*");
    test::AgentDatabase db("dumptest_quiet_" + std::to_string(::getpid()));
    store::Connection(test::SetupParams(db.Name()))
        .Execute(
            "CREATE TABLE sqllog (COD INT AUTO_INCREMENT PRIMARY KEY, SQLTEXT TEXT) ENGINE=MyISAM;"
            "CREATE TABLE chaves (k INT PRIMARY KEY) ENGINE=InnoDB");
    const std::vector<std::string> tables = {"chaves", "sqllog"};
    store::Connection writer(ParamsFor(db.Name()));
    const auto unit = [&](int k) {
      const std::string insert = "INSERT INTO chaves VALUES (" + std::to_string(k) + ")";
      writer.Execute("START TRANSACTION; " + insert + "; INSERT INTO sqllog (SQLTEXT) VALUES ('" +
                     insert + "')");
    };

    unit(1);
    // The unit commits once the dump has begun.
    std::thread commit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer.Execute("COMMIT");
    });
    store::Connection dumping(ParamsFor(db.Name()));
    DumpMoment moment;
    EXPECT_NO_THROW(moment = DumpTables(dumping, tables, dir_ / "q.sql", {}));
    commit.join();
    const std::string script = ReadAll(dir_ / "q.sql");
    EXPECT_NE(script.find("INSERT INTO `chaves` VALUES (1)"), std::string::npos);
    EXPECT_EQ(moment.sqllogCodes, std::vector<std::int64_t>{1});

    unit(2);  // never committed while the dump tries
    EXPECT_THROW(DumpTables(dumping, tables, dir_ / "q.sql", {}), store::DbError);
    writer.Execute("ROLLBACK");
  }
}

// Locks held elsewhere, as Comandex may hold them: a lock that keeps the
// dump's moment from being taken fails the dump once the backup's own bound
// has passed (not the bound of the agent's other sessions), saying what it
// waited for; afterwards the dumping session holds no lock (the restaurant's
// writes go on) and has its own lock waits back. A long read does not hold
// the moment up.
TEST_F(DumpTest, LocksHeldElsewhereFailTheDumpWithinTheBackupsBound) {
  test::ScopedSetting backupWait("SYNCORA_BACKUP_LOCK_WAIT_S", "2");
  test::ScopedSetting sessionWait("SYNCORA_DB_LOCK_WAIT_S", "3600");
  // The global read lock is the account's to take here.
  test::AgentGrant reload("RELOAD", "*.*");
  test::AgentDatabase agentDb("dumptest_locks_" + std::to_string(::getpid()));
  const std::string& db = agentDb.Name();
  test::Exec("CREATE TABLE " + db + ".comandas (n INT) ENGINE=MyISAM; CREATE TABLE " + db +
             ".pedidos (n INT) ENGINE=InnoDB; INSERT INTO " + db + ".comandas VALUES (1)");
  const struct {
    const char* what;
    const char* hold;
    bool fails;
  } cases[] = {
      {"LOCK TABLES ... WRITE", "LOCK TABLES comandas WRITE; SELECT SLEEP(600)", true},
      {"a long write", "UPDATE comandas SET n = n + SLEEP(600)", true},
      {"a long read", "SELECT SLEEP(600) FROM comandas", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::Connection src(ParamsFor(kSource));
    const auto waits = [&] {
      return Scalar(src, "SELECT CONCAT(@@lock_wait_timeout, '/', @@innodb_lock_wait_timeout)");
    };
    const std::string before = waits();
    std::string failure;
    std::future<void> dump;  // ends after the holder
    {
      test::LockHolder holder(db, c.hold);
      dump = std::async(std::launch::async, [&] {
        try {
          DumpTables(src, {"select", "tipos"}, dir_ / "l.sql", {});
        } catch (const store::DbError& e) {
          failure = e.what();
        }
      });
      // Only keeps a dump that waits for good from hanging the test.
      if (dump.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the dump still waits for the lock";
      }
      if (c.fails) {
        EXPECT_NE(failure.find("bloqueio não obtido em 2 s"), std::string::npos) << failure;
        EXPECT_NE(failure.find("FLUSH TABLES WITH READ LOCK"), std::string::npos) << failure;
      } else {
        EXPECT_EQ(failure, "");
      }
      // The restaurant writes while the holder still holds its lock.
      store::ConnectionParams bounded = ParamsFor(db);
      bounded.lockWaitSeconds = 5;
      EXPECT_NO_THROW(store::Connection(bounded).Execute("INSERT INTO pedidos VALUES (1)"));
    }  // the holder ends here, and a dump that still waited goes on
    dump.wait();
    EXPECT_EQ(waits(), before);
  }
}

// Column types the dump does not know travel as their bytes, in hexadecimal:
// quoted, bytes outside UTF-8 would be misread by the replaying client.
TEST(DumpFormat, UnknownTypesAreHexadecimalAndDefinersAreDropped) {
  using dumpformat::Kind;
  const struct {
    const char* type;
    const char* charset;
    Kind kind;
  } kinds[] = {
      {"int", "", Kind::Number},
      {"datetime", "", Kind::Quoted},
      {"inet6", "", Kind::Quoted},
      {"varchar", "latin1", Kind::Text},
      {"varchar", "cp1250", Kind::LegacyText},
      {"blob", "", Kind::Binary},
      {"vector", "", Kind::Unknown},
      {"some_plugin_type", "", Kind::Unknown},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(dumpformat::KindOf(k.type, k.charset), k.kind) << k.type;
  }

  const struct {
    const char* given;
    const char* expected;
  } definers[] = {
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`norvik`@`localhost` SQL SECURITY DEFINER VIEW `v` AS "
       "select 1",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v` AS select 1"},
      {"CREATE DEFINER=`a``b`@`%` TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a = 1"},
      {"CREATE DEFINER='root'@'127.0.0.1' PROCEDURE p() SELECT 1", "CREATE PROCEDURE p() SELECT 1"},
      {"CREATE DEFINER=root@localhost FUNCTION f() RETURNS INT RETURN 1",
       "CREATE FUNCTION f() RETURNS INT RETURN 1"},
      // Only the head of the statement: a body that mentions it stays as it is.
      {"CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @s = 'DEFINER=`x`@`y`'",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @s = 'DEFINER=`x`@`y`'"},
  };
  for (const auto& d : definers) EXPECT_EQ(dumpformat::StripDefiner(d.given), d.expected);

  EXPECT_EQ(dumpformat::DelimiterFor("BEGIN SET @a = 1; END"), ";;");
  EXPECT_EQ(dumpformat::DelimiterFor("BEGIN SET @a = ';;'; END"), "$$");
  const std::string everything = "';;' '$$' '//' '@@;;@@'";
  EXPECT_EQ(everything.find(dumpformat::DelimiterFor(everything)), std::string::npos);
}

}  // namespace
}  // namespace syncora::fullsync
