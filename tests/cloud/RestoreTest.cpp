// Backup upload and cloud restore: the multipart upload as the agent sends
// it, the background restore through both stages, and hostile archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "CloudFixture.h"
#include "cloud/Registry.h"
#include "fullsync/DumpFormat.h"
#include "support/ScratchFolder.h"

namespace cloudtest {
namespace {
namespace fs = std::filesystem;

// A dump as a dump tool writes it: header comments, conditional comments,
// drops, locks, multi-row inserts with quotes and delimiters inside strings,
// a MyISAM catalogue beside an InnoDB table, and latin1 bytes.
std::string Dump() {
  // In C++ the text 'it''s \\'x\\'' is the SQL string 'it''s \'x\'', which must come back as it's
  // 'x'. The latin1 byte in the first row must come back as "Pão de queijo". The final INSERT has
  // no trailing delimiter, so the splitter must still run it.
  return "-- Dump of comanda\n"
         "/*!40101 SET NAMES latin1 */;\n"
         "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
         "DROP TABLE IF EXISTS produtos;\n"
         "CREATE TABLE produtos (\n  CODIGO int NOT NULL,\n  DESCRICAO varchar(120),\n"
         "  PRIMARY KEY (CODIGO)\n) ENGINE=MyISAM DEFAULT CHARSET=latin1;\n"
         "LOCK TABLES produtos WRITE;\n"
         "INSERT INTO produtos VALUES (1,'P\xE3o de queijo'),(2,'a;b -- c'),(3,'it''s "
         "\\'x\\''),(0,'zero');\n"
         "UNLOCK TABLES;\n"
         "/* plain comment; with a delimiter */\n"
         "DROP TABLE IF EXISTS pedidos;\n"
         "CREATE TABLE pedidos (CODIGO int NOT NULL AUTO_INCREMENT, OBS text, PRIMARY KEY (CODIGO))"
         " ENGINE=InnoDB AUTO_INCREMENT=10 DEFAULT CHARSET=latin1;\n"
         "INSERT INTO pedidos VALUES (9,'# not a comment');\n"
         "DROP TABLE IF EXISTS mesas;\n"
         "CREATE TABLE mesas (CODIGO int NOT NULL, PRIMARY KEY (CODIGO)) ENGINE=MyISAM;\n"
         // Routines, a view that calls one, and a trigger, as the agent's dump
         // writes them.
         "DELIMITER ;;\n"
         "CREATE FUNCTION dobro(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;\n"
         "CREATE PROCEDURE conta() BEGIN SELECT COUNT(*) FROM mesas; END;;\n"
         "DELIMITER ;\n"
         "CREATE VIEW mesas_dobro AS SELECT dobro(CODIGO) AS d FROM mesas;\n"
         "DELIMITER ;;\n"
         "CREATE TRIGGER mesas_ai AFTER INSERT ON mesas FOR EACH ROW BEGIN SET @n = 1; END;;\n"
         "DELIMITER ;\n"
         "INSERT INTO mesas VALUES (1),(2),(3)\n";  // no delimiter after the last statement
}

// Holds the restore job at each stage until the test has looked at it.
class StageGate {
 public:
  // Called on the restore job's thread through the stage hook. It records the stage, wakes any
  // waiter, then blocks until the test releases that stage. DONE and FAILED never block, so a job
  // can always finish.
  void Arrive(const std::string& stage) {
    std::unique_lock lock(m_);
    reached_.insert(stage);
    cv_.notify_all();
    if (stage == "DONE" || stage == "FAILED") return;
    cv_.wait(lock, [&] { return released_.count(stage) > 0; });
  }
  // Waits for the stage, or for the job's end: a job that failed early
  // never reaches the later stages. True when the stage was reached.
  bool WaitFor(const std::string& stage) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] {
      return reached_.count(stage) > 0 || reached_.count("DONE") > 0 ||
             reached_.count("FAILED") > 0;
    });
    // False when the wait ended on DONE or FAILED without this stage ever being reached.
    return reached_.count(stage) > 0;
  }
  // A check that does not wait, used to assert that a stage never started.
  bool Reached(const std::string& stage) {
    std::lock_guard lock(m_);
    return reached_.count(stage) > 0;
  }
  // A release may come before the job arrives: released_ keeps it, so a later Arrive for that
  // stage passes straight through. Tests that don't inspect stages release both of them up front.
  void Release(const std::string& stage) {
    std::lock_guard lock(m_);
    released_.insert(stage);
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Both sets only grow, so a gate holds the history of one job; a reached DONE stays reached.
  std::set<std::string> reached_, released_;
};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    banco_ = DbName("a");
    // The hook captures its own copy of the shared_ptr, so the gate outlives the fixture's member
    // for as long as the hook may still call it.
    gate_ = std::make_shared<StageGate>();
    Cloud().Restores().SetStageHook(
        [gate = gate_, banco = banco_](const std::string& b, const std::string& stage) {
          // Stages of other databases' jobs are ignored, so they never block on this test's gate.
          if (b == banco) gate->Arrive(stage);
        });
  }
  void TearDown() override {
    // Releasing both stages before clearing the hook lets a job still held at a stage run on, even
    // after a failed assertion ended the test early.
    for (const char* s : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(s);
    Cloud().Restores().SetStageHook(nullptr);
  }
  // Names in dataDir/uploads; used to check that an archive is removed after its restore and that
  // a refused upload leaves nothing there.
  std::vector<std::string> UploadsFolder() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(fs::path(Cloud().Options().dataDir) / "uploads"))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::string banco_;
  std::shared_ptr<StageGate> gate_;
};

// Flow: upload, hold the job at RESTORE and inspect, release; hold at MYISAM_TO_INNODB and
// inspect, release; then wait for DONE and check the restored contents.
TEST_F(RestoreTest, UploadedBackupIsRestoredThroughBothStagesTo100) {
  // The old copy holds a table the backup does not have: it must be gone.
  MakeDatabase(banco_, {"CREATE TABLE velha (a INT)"});
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  // One archive entry, named after the database with a .sql suffix.
  Reply up = Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql", Dump()}}));
  ASSERT_EQ(up.status, 200) << up.body;
  auto files = up.json["files"].toArray();
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].toObject()["status"].toString(), "ok");
  EXPECT_EQ(files[0].toObject()["name"].toString().toStdString(), banco_ + ".zip");

  ASSERT_TRUE(gate_->WaitFor("RESTORE"));
  // The archive is the service's alone, and the copy is untouched so far.
  const fs::path uploads = fs::path(Cloud().Options().dataDir) / "uploads";
  // owner_all is mode 0700 on the folder; the archive itself is 0600.
  EXPECT_EQ(fs::status(uploads).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(uploads / (banco_ + ".zip")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"velha"}}));
  Reply s = RestoreStatus(kTokenA, banco_);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json["acao"].toString(), "RESTORE");
  EXPECT_TRUE(s.json["progresso"].isDouble());
  // Progress is a JSON number: below 90 during RESTORE, from 90 up to but not including 100 during
  // MYISAM_TO_INNODB, and 100 once done.
  EXPECT_LT(s.json["progresso"].toInt(), 90);
  // While the copy is being replaced, requisitions wait for it.
  EXPECT_EQ(PostSql(kTokenA, "1", SqlBody({"SELECT 1"})).status, 503);
  gate_->Release("RESTORE");

  ASSERT_TRUE(gate_->WaitFor("MYISAM_TO_INNODB"));
  s = RestoreStatus(kTokenA, banco_);
  EXPECT_EQ(s.json["acao"].toString(), "MYISAM_TO_INNODB");
  EXPECT_GE(s.json["progresso"].toInt(), 90);
  EXPECT_LT(s.json["progresso"].toInt(), 100);
  gate_->Release("MYISAM_TO_INNODB");

  ASSERT_TRUE(gate_->WaitFor("DONE"));
  s = RestoreStatus(kTokenA, banco_);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json["progresso"].toInt(), 100);

  // All three base tables must be InnoDB, including produtos and mesas that the dump declared
  // MyISAM, so the second stage converted them. TABLE_TYPE keeps the view mesas_dobro out of the
  // list.
  auto engines = Rows(banco_,
                      "SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES"
                      " WHERE TABLE_SCHEMA=DATABASE() AND TABLE_TYPE='BASE TABLE'"
                      " ORDER BY TABLE_NAME");
  EXPECT_EQ(engines, (std::vector<std::vector<std::string>>{
                         {"mesas", "InnoDB"}, {"pedidos", "InnoDB"}, {"produtos", "InnoDB"}}));
  // Rows are ordered by CODIGO, so (0,'zero') comes first. 'a;b -- c' arriving whole shows that a
  // ';' and "--" inside a string did not split the statement.
  EXPECT_EQ(Rows(banco_, "SELECT CODIGO, DESCRICAO FROM produtos ORDER BY CODIGO"),
            (std::vector<std::vector<std::string>>{
                {"0", "zero"}, {"1", "Pão de queijo"}, {"2", "a;b -- c"}, {"3", "it's 'x'"}}));
  // A '#' inside a string is data, not the start of a comment.
  EXPECT_EQ(Rows(banco_, "SELECT OBS FROM pedidos")[0][0], "# not a comment");
  // Three rows from the final INSERT that had no delimiter after it.
  EXPECT_EQ(Rows(banco_, "SELECT COUNT(*) FROM mesas")[0][0], "3");
  EXPECT_EQ(Rows(banco_,
                 "SELECT ROUTINE_NAME FROM information_schema.ROUTINES"
                 " WHERE ROUTINE_SCHEMA=DATABASE() ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"conta"}, {"dobro"}}));
  // The view calls the restored function, so CODIGO values 1, 2, 3 give 2, 4, 6.
  EXPECT_EQ(Rows(banco_, "SELECT d FROM mesas_dobro ORDER BY d"),
            (std::vector<std::vector<std::string>>{{"2"}, {"4"}, {"6"}}));
  EXPECT_EQ(Rows(banco_,
                 "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS"
                 " WHERE TRIGGER_SCHEMA=DATABASE()"),
            (std::vector<std::vector<std::string>>{{"mesas_ai"}}));
  EXPECT_TRUE(UploadsFolder().empty());  // removed once restored
  // The copy is open for change shipping again, and the upload was single-use.
  EXPECT_EQ(PostSql(kTokenA, "2", SqlBody({"INSERT INTO mesas VALUES (4)"})).status, 200);
  // The first upload used up the permission, so the same archive sent again gets 403.
  EXPECT_EQ(Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql", Dump()}})).status, 403);
}

// The upload request carries two Content-Type lines, the multipart one and form-urlencoded, in
// either order; each order must reach a finished restore.
TEST_F(RestoreTest, BothOrdersOfTheTwoContentTypeLinesAreUnderstood) {
  for (auto order :
       {std::vector<std::string>{"{multipart}", "application/x-www-form-urlencoded"},
        std::vector<std::string>{"application/x-www-form-urlencoded", "{multipart}"}}) {
    SCOPED_TRACE(order[0]);
    // A fresh gate each round: the previous one already holds DONE, which would make
    // WaitFor("DONE") return at once.
    gate_ = std::make_shared<StageGate>();
    for (const char* s : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(s);
    Cloud().Restores().SetStageHook(
        [gate = gate_](const std::string&, const std::string& st) { gate->Arrive(st); });
    ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
    Reply up =
        Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql", "CREATE TABLE x (a INT);"}}), order);
    ASSERT_EQ(up.status, 200) << up.body;
    ASSERT_TRUE(gate_->WaitFor("DONE"));
    EXPECT_EQ(RestoreStatus(kTokenA, banco_).json["progresso"].toInt(), 100);
  }
}

// Binary values as the agent's dump writes them: raw bytes, escaped, behind
// the _binary introducer. The script is then not UTF-8; the restore must still
// split it where the agent meant and load every byte as it was.
TEST_F(RestoreTest, BinaryLiteralsOfEveryByteValueAreRestoredExactly) {
  // Stages are released up front, so the job runs straight through.
  for (const char* st : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(st);
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  std::string every, pairs;
  // every holds the 256 byte values in order. pairs holds all 65536 two-byte sequences (131072
  // bytes), so each byte follows each other, quote and backslash included.
  for (int a = 0; a < 256; ++a) {
    every += static_cast<char>(a);
    for (int b = 0; b < 256; ++b) pairs += {static_cast<char>(a), static_cast<char>(b)};
  }
  // The explicit length 7 keeps every byte; the value mixes a quote, a backslash, ';' and "--"
  // with high bytes.
  const std::vector<std::string> values = {every, pairs, std::string("\xC3'\xE6\\;--\xF0", 7)};
  auto literal = [](const std::string& bytes) {
    // WrittenBound sizes the buffer for the longest possible output; WriteQuoted returns the end
    // of what it wrote, and resize trims to that.
    std::string out(syncora::fullsync::dumpformat::WrittenBound(bytes.size()), '\0');
    char* end = syncora::fullsync::dumpformat::WriteQuoted(out.data(), bytes.data(), bytes.size());
    out.resize(static_cast<size_t>(end - out.data()));
    return "_binary" + out;
  };
  std::string script =
      "SET NAMES utf8mb4;\nCREATE TABLE b (id INT PRIMARY KEY, v LONGBLOB) ENGINE=MyISAM;\n"
      "INSERT INTO b VALUES ";
  for (size_t i = 0; i < values.size(); ++i)
    script +=
        (i ? "," : "") + std::string("(") + std::to_string(i) + "," + literal(values[i]) + ")";
  // A statement after the binary INSERT shows that splitting resumed at the right place after the
  // raw bytes.
  script += ";\nCREATE TABLE depois (a INT);\n";
  ASSERT_EQ(Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql", script}})).status, 200);
  ASSERT_TRUE(gate_->WaitFor("DONE"));
  EXPECT_EQ(RestoreStatus(kTokenA, banco_).json["progresso"].toInt(), 100);
  // HEX returns uppercase digits, two per byte, so the byte 0x5C compares as "5C".
  auto hex = [](const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
  };
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Rows(banco_, "SELECT HEX(v) FROM b WHERE id = " + std::to_string(i)),
              (std::vector<std::vector<std::string>>{{hex(values[i])}}))
        << "value " << i;
  }
  EXPECT_EQ(Rows(banco_, "SHOW TABLES LIKE 'depois'").size(), 1u);
}

// Three threads send the same archive after one delete. Exactly one must get 200; each of the
// others must get 403 or 409.
TEST_F(RestoreTest, OneSynchronisationAcceptsOneUploadEvenWhenTwoArriveTogether) {
  for (const char* st : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(st);
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  const std::string zip = MakeZip({{banco_ + ".sql", "CREATE TABLE x (a INT);"}});
  std::vector<int> statuses(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = Upload(banco_ + ".zip", zip).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 403 || st == 409) << st;
  ASSERT_TRUE(gate_->WaitFor("DONE")) << RestoreStatus(kTokenA, banco_).body;
  EXPECT_EQ(RestoreStatus(kTokenA, banco_).json["progresso"].toInt(), 100);
}

// The script creates a table, then inserts into a table nada that does not exist. The failure must
// name nada, keep the earlier copy with its row 7, leave no database starting with kStagingPrefix,
// and remove the archive.
TEST_F(RestoreTest, FailingScriptIsReportedAs500AndLeavesTheEarlierCopy) {
  MakeDatabase(banco_, {"CREATE TABLE anterior (a INT)", "INSERT INTO anterior VALUES (7)"});
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  for (const char* s : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(s);
  Reply up = Upload(banco_ + ".zip",
                    MakeZip({{"x.sql", "CREATE TABLE a (x INT);\nINSERT INTO nada VALUES (1);"}}));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(gate_->WaitFor("FAILED"));
  Reply s = RestoreStatus(kTokenA, banco_);
  EXPECT_EQ(s.status, 500);
  EXPECT_NE(s.json["erro"].toString().indexOf("nada"), -1) << s.body;
  EXPECT_EQ(Rows(banco_, "SELECT a FROM anterior"), (std::vector<std::vector<std::string>>{{"7"}}));
  EXPECT_TRUE(
      Rows("mysql", "SHOW DATABASES LIKE '" + std::string(syncora::cloud::kStagingPrefix) + "%'")
          .empty());
  EXPECT_TRUE(UploadsFolder().empty());
  // The configuration still finds the earlier copy.
  Reply config = Get("/v1/config/pegardados" + Query({{"token", kTokenA}}));
  EXPECT_EQ(config.json["conectbanco"].toString(), "true");
}

// A LOAD DATA LOCAL line in a dump must fail the restore. The file's content must not appear in
// the status, and only the earlier table anterior may remain.
TEST_F(RestoreTest, ADumpCannotLoadAFileOfTheServicesHost) {
  for (const char* st : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(st);
  const std::string secret = "segredo-do-servidor-" + std::to_string(::getpid());
  const std::string secretFile = "/tmp/syncora-cloud-local-dump-" + std::to_string(::getpid());
  std::ofstream(secretFile) << secret << "\n";
  MakeDatabase(banco_, {"CREATE TABLE anterior (a INT)"});
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  Reply up = Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql",
                                               "CREATE TABLE t (nome VARCHAR(200));\n"
                                               "LOAD DATA LOCAL INFILE '" +
                                                   secretFile + "' INTO TABLE t;\n"}}));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(gate_->WaitFor("FAILED"));
  Reply s = RestoreStatus(kTokenA, banco_);
  EXPECT_EQ(s.status, 500) << s.body;
  EXPECT_EQ(s.body.find(secret), std::string::npos) << s.body;
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"anterior"}}));
  std::remove(secretFile.c_str());
}

// Only an archive that passes inspection uses the permission up: a broken
// one sent from the same address leaves it for the agent's next try.
TEST_F(RestoreTest, ABrokenArchiveDoesNotUseThePermissionUp) {
  for (const char* st : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(st);
  MakeDatabase(banco_, {"CREATE TABLE anterior (a INT)"});
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  const std::string sql = "CREATE TABLE nova (a INT);";
  // A non-zip, a zip with two entries, and one with a "../" entry each get 400. The good archive
  // after them is still accepted, showing that the single delete's permission survived three
  // refusals.
  for (const std::string& broken :
       {std::string("this is not a zip archive"), MakeZip({{"a.sql", sql}, {"b.sql", sql}}),
        MakeZip({{"../a.sql", sql}})}) {
    Reply r = Upload(banco_ + ".zip", broken);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  Reply up = Upload(banco_ + ".zip", MakeZip({{banco_ + ".sql", sql}}));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(gate_->WaitFor("DONE"));
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"nova"}}));
}

TEST_F(RestoreTest, TheUploadIsBoundToTheAddressThatDeletedOnceWithinItsWindow) {
  for (const char* st : {"RESTORE", "MYISAM_TO_INNODB"}) gate_->Release(st);
  MakeDatabase(banco_, {"CREATE TABLE intacta (a INT)"});
  const std::string zip = MakeZip({{banco_ + ".sql", "CREATE TABLE nova (a INT);"}});
  auto refusal = [](const Reply& r) {
    EXPECT_EQ(r.status, 403) << r.body;
    return r.json["files"].toArray()[0].toObject()["erro"].toString().toStdString();
  };
  // Nothing opened, an unknown name: the same answer.
  Cloud().State().ConsumeUpload(banco_);
  // ConsumeUpload clears any open permission, so this upload finds nothing opened.
  const std::string text = refusal(Upload(banco_ + ".zip", zip));
  EXPECT_EQ(refusal(Upload(DbName("zzz") + ".zip", zip)), text);
  // Opened from 127.0.0.1: another address is refused alike, and does not
  // use the permission up.
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  // The fifth argument sets the request's source address; the delete came from 127.0.0.1.
  EXPECT_EQ(refusal(Upload(banco_ + ".zip", zip, {"{multipart}"}, "127.0.0.2")), text);
  // Out of its window.
  DbConnection(TestDb(), "utf8mb4")
      .Exec("UPDATE " + Cloud().Options().stateDb +
            ".sincronismos_liberados SET LIBERADO = NOW() - INTERVAL 31 MINUTE");
  // LIBERADO moved back 31 minutes puts the permission outside its window, and the copy stays
  // untouched.
  EXPECT_EQ(refusal(Upload(banco_ + ".zip", zip)), text);
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"intacta"}}));
  // Within it, from the address that deleted: accepted once.
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  Reply up = Upload(banco_ + ".zip", zip);
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_TRUE(gate_->WaitFor("DONE"));
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"nova"}}));
  // After one accepted upload, the next one gets the same refusal.
  EXPECT_EQ(refusal(Upload(banco_ + ".zip", zip)), text);
}

// Each case first opens a permission with a delete (or clears it when allow is false). The refusal
// therefore comes from the name, the size or the archive, except in the first case.
TEST_F(RestoreTest, HostileUploadsAreRefusedAndLeaveNothingBehind) {
  const std::string sql = "CREATE TABLE x (a INT);";
  struct Case {
    const char* name;
    std::string fileName, bytes;
    bool allow;  // requisicoes/delete called first
    int status;
  } cases[] = {
      {"no synchronisation opened", banco_ + ".zip", MakeZip({{"a.sql", sql}}), false, 403},
      {"zip slip", banco_ + ".zip", MakeZip({{"../../evil.sql", sql}}), true, 400},
      {"entry in a folder", banco_ + ".zip", MakeZip({{"dir/a.sql", sql}}), true, 400},
      {"absolute entry", banco_ + ".zip", MakeZip({{"/tmp/a.sql", sql}}), true, 400},
      {"two entries", banco_ + ".zip", MakeZip({{"a.sql", sql}, {"b.sql", sql}}), true, 400},
      {"not a script", banco_ + ".zip", MakeZip({{"a.txt", sql}}), true, 400},
      {"not a zip", banco_ + ".zip", "this is not a zip archive", true, 400},
      {"path in the file name", "../" + banco_ + ".zip", MakeZip({{"a.sql", sql}}), true, 400},
      {"hostile database name", "x`;DROP DATABASE mysql.zip", MakeZip({{"a.sql", sql}}), true, 400},
      {"server's own schema", "mysql.zip", MakeZip({{"a.sql", sql}}), true, 400},
      {"unknown database", DbName("zzz") + ".zip", MakeZip({{"a.sql", sql}}), true, 403},
      {"service's own database", DbName("estado") + ".zip", MakeZip({{"a.sql", sql}}), true, 403},
      {"over the size limit", banco_ + ".zip", std::string(kMaxUpload + 1024, 'x'), true, 413},
  };
  // Created once; after every case only intacta may remain, and the job must never have reached
  // RESTORE.
  MakeDatabase(banco_, {"CREATE TABLE intacta (a INT)"});
  const auto uploadsBefore = UploadsFolder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allow) {
      ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
    } else {
      Cloud().State().ConsumeUpload(banco_);
    }
    Reply r = Upload(c.fileName, c.bytes);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_EQ(r.json["files"].toArray().size(), 1) << r.body;
    EXPECT_EQ(r.json["files"].toArray()[0].toObject()["status"].toString(), "erro");
    // A refused upload leaves no file, not even a partial one.
    EXPECT_EQ(UploadsFolder(), uploadsBefore);
  }
  // "../../evil.sql" resolved from dataDir/uploads would land in dataDir's parent folder, which is
  // checked here.
  EXPECT_FALSE(fs::exists(fs::path(Cloud().Options().dataDir).parent_path() / "evil.sql"));
  EXPECT_EQ(Rows(banco_, "SHOW TABLES"), (std::vector<std::vector<std::string>>{{"intacta"}}));
  EXPECT_FALSE(gate_->Reached("RESTORE"));
}

TEST(RestoreStatusFileTest, OutcomeOfAnEarlierRunOfTheServiceIsRemembered) {
  // What a service that stopped left in its data folder.
  const syncora::test::ScratchFolder scratch;
  const fs::path dir = scratch.Path().toStdString();
  fs::create_directories(dir / "restores");
  std::ofstream(dir / "restores" / "feito.json")
      << R"({"progresso":100,"acao":"MYISAM_TO_INNODB","estado":"concluido","erro":""})";
  std::ofstream(dir / "restores" / "cortado.json")
      << R"({"progresso":40,"acao":"RESTORE","estado":"executando","erro":""})";
  std::ofstream(dir / "restores" / "estragado.json") << "{nada";
  syncora::cloud::Log log;
  log.SetEcho(false);
  syncora::cloud::BancoLocks locks;
  syncora::cloud::ClientAccounts accounts(ServiceAdminDb());
  syncora::cloud::RestoreManager m(accounts, {}, dir.string(), locks, log);
  using State = syncora::cloud::RestoreStatus::State;
  auto done = m.Status("feito");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, State::Done);
  EXPECT_EQ(done->progresso, 100);
  auto cut = m.Status("cortado");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->state, State::Failed);  // it can never finish now
  EXPECT_FALSE(cut->erro.empty());
  EXPECT_FALSE(m.Status("estragado"));
  EXPECT_FALSE(m.Status("nenhum"));
}

}  // namespace
}  // namespace cloudtest
