/*
 * Checks an uploaded zip that must hold exactly one plain .sql entry, then restores it on a
 * background thread per database. The thread streams the script through a splitter into a fresh
 * staging database on the client's account, refusing statements that name other databases or
 * accounts. It then converts MyISAM tables to InnoDB and moves the staging tables into the
 * client's database. Each Job's status is guarded by its mutex and written as JSON under the data
 * folder's restores folder, so Status still answers after a restart. Start sets the database's
 * restoring flag and Run clears it on both the success and failure paths.
 */
#include "cloud/Restore.h"

#include <zip.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cloud/AccountGuard.h"
#include "cloud/SchemaGuard.h"
#include "cloud/SqlScript.h"
#include "cloud/StatementTimer.h"

namespace syncora::cloud {
namespace fs = std::filesystem;
namespace {

// The archives are opened read-only, so zip_discard closes them without writing anything.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// ZIP_CHECKCONS asks libzip to check the archive's consistency on open. A failure code becomes
// text in a BadRequest.
ZipPtr OpenZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw BadRequest("arquivo zip inválido: " + msg);
  }
  return ZipPtr(z);
}

// Needs more than the four extension characters and ignores case, so "DUMP.SQL" passes and ".sql"
// alone does not.
bool EndsWithSql(const std::string& name) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".sql";
}

class Cancelled : public std::exception {};

// The strings are the "estado" values that Status reads back.
const char* StateName(RestoreStatus::State s) {
  switch (s) {
    case RestoreStatus::State::Running:
      return "executando";
    case RestoreStatus::State::Done:
      return "concluido";
    case RestoreStatus::State::Failed:
      return "falhou";
  }
  return "falhou";
}

}  // namespace

// Runs every check before any database work and returns the uncompressed size, which Run uses for
// progress.
ArchiveInfo InspectArchive(const std::string& path) {
  ZipPtr z = OpenZip(path);
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  if (n != 1)
    throw BadRequest("o arquivo deve conter exatamente um script .sql (contém " +
                     std::to_string(n) + " entradas)");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE))
    throw BadRequest("entrada ilegível no arquivo zip");
  std::string name = st.name;
  // The entry is streamed, never written under its own name; a name with a
  // folder part is refused all the same, since no agent writes one.
  bool plain = !name.empty() && name.find('/') == std::string::npos &&
               name.find('\\') == std::string::npos && name.find("..") == std::string::npos &&
               name.find(':') == std::string::npos;
  if (!plain) throw BadRequest("nome de entrada não permitido no arquivo zip: " + Printable(name));
  if (!EndsWithSql(name))
    throw BadRequest("a entrada do arquivo zip não é um script .sql: " + Printable(name));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw BadRequest("arquivo zip cifrado não é aceito");
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
    throw BadRequest("método de compressão não suportado no arquivo zip");
  return {name, static_cast<uint64_t>(st.size)};
}

// create_directories throws on failure. The owner-only permission is set with its error ignored.
RestoreManager::RestoreManager(ClientAccounts& accounts, std::vector<std::string> forbidden,
                               std::string dataDir, BancoLocks& locks, Log& log)
    : accounts_(accounts),
      forbidden_(std::move(forbidden)),
      dataDir_(std::move(dataDir)),
      locks_(locks),
      log_(log) {
  fs::create_directories(fs::path(dataDir_) / "restores");
  std::error_code ec;
  fs::permissions(fs::path(dataDir_) / "restores", fs::perms::owner_all, fs::perm_options::replace,
                  ec);
}

// StopAll cancels and joins every job, so no Run thread outlives the manager.
RestoreManager::~RestoreManager() {
  StopAll();
}

void RestoreManager::SetStageHook(
    std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Returns false while a restore of the same database runs. A finished job is replaced. Its thread
// is joined outside mutex_, because that thread may still be in Stage, which takes mutex_.
bool RestoreManager::Start(const ClientInfo& client, const std::string& zipPath) {
  std::shared_ptr<Job> previous;
  auto job = std::make_shared<Job>();
  job->banco = client.banco;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(client.banco);
    if (it != jobs_.end()) {
      std::lock_guard jl(it->second->mutex);
      if (it->second->status.state == RestoreStatus::State::Running) return false;
      previous = it->second;
    }
    jobs_[client.banco] = job;
  }
  if (previous && previous->thread.joinable()) previous->thread.join();
  {
    // Waits for a requisition being applied; later ones are refused until
    // the restore ends.
    BancoLocks::Entry& entry = locks_.For(client.banco);
    // Unlike Apply's try_lock, this waits for a requisition in progress to finish.
    std::lock_guard lock(entry.mutex);
    entry.restoring = true;
  }
  // The job's starting status is on disk before the thread starts.
  Persist(client.banco, job->status);
  job->thread = std::thread([this, job, client, zipPath] { Run(*job, client, zipPath); });
  return true;
}

bool RestoreManager::Running(const std::string& banco) {
  auto s = Status(banco);
  return s && s->state == RestoreStatus::State::Running;
}

// Memory is checked first, then the file. A file left with "executando" means the service stopped
// mid-restore, and it reads as Failed. Any state other than "concluido" reads as Failed. An
// unreadable or empty file gives nullopt.
std::optional<RestoreStatus> RestoreManager::Status(const std::string& banco) {
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(banco);
    if (it != jobs_.end()) {
      std::lock_guard jl(it->second->mutex);
      return it->second->status;
    }
  }
  // A restore of an earlier run of the service.
  std::ifstream in(fs::path(dataDir_) / "restores" / (banco + ".json"));
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(ss.str())).object();
  if (o.isEmpty()) return std::nullopt;
  RestoreStatus s;
  s.progresso = o.value("progresso").toInt();
  s.acao = o.value("acao").toString().toStdString();
  s.erro = o.value("erro").toString().toStdString();
  QString state = o.value("estado").toString();
  if (state == "concluido") {
    s.state = RestoreStatus::State::Done;
  } else {
    s.state = RestoreStatus::State::Failed;
    if (state == "executando") s.erro = "restauração interrompida pela parada do serviço";
  }
  return s;
}

// The jobs are copied under mutex_ and joined outside it, so each Run can still reach Stage.
// cancel is only read between statements and between tables, so a running statement finishes
// first.
void RestoreManager::StopAll() {
  std::vector<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(mutex_);
    for (auto& [banco, job] : jobs_) jobs.push_back(job);
  }
  for (auto& job : jobs) job->cancel = true;
  for (auto& job : jobs)
    if (job->thread.joinable()) job->thread.join();
}

// Writes to a temporary file and renames it over the real one, so a reader sees either the old
// file or the new one, never a partial write. A failed write leaves the old file in place, and a
// rename error is ignored.
void RestoreManager::Persist(const std::string& banco, const RestoreStatus& s) {
  QJsonObject o{{"progresso", s.progresso},
                {"acao", QString::fromStdString(s.acao)},
                {"estado", StateName(s.state)},
                {"erro", QString::fromStdString(s.erro)}};
  fs::path dir = fs::path(dataDir_) / "restores";
  fs::path tmp = dir / (banco + ".json.tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    // It may name the client's tables and errors: the service's alone.
    std::error_code ec;
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    out << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, dir / (banco + ".json"), ec);
}

void RestoreManager::Update(Job& job, int progresso, const std::string& acao) {
  std::lock_guard lock(job.mutex);
  job.status.progresso = progresso;
  job.status.acao = acao;
}

// The hook is copied under mutex_ and called without it, so a hook that calls back into the
// manager does not deadlock.
void RestoreManager::Stage(Job& job, const std::string& stage) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(job.banco, stage);
}

void RestoreManager::Run(Job& job, ClientInfo client, std::string zipPath) {
  const std::string& banco = client.banco;
  BancoLocks::Entry& entry = locks_.For(banco);
  log_.Line("restauração de " + banco + ": início (" + zipPath + ")");
  bool stagingMade = false;
  // The archive served once; it leaves the data folder whatever the outcome,
  // before the outcome is announced.
  struct RemoveArchive {
    std::string path;
    void Now() {
      std::error_code ec;
      fs::remove(path, ec);
    }
    ~RemoveArchive() { Now(); }
  } removeArchive{zipPath};
  try {
    Stage(job, kStageRestore);
    ArchiveInfo info = InspectArchive(zipPath);
    // A second handle, opened after the checks, streams the single entry.
    ZipPtr z = OpenZip(zipPath);
    ZipFilePtr f(zip_fopen_index(z.get(), 0, 0));
    if (!f) throw std::runtime_error(std::string("zip: ") + zip_strerror(z.get()));

    // The client's session (its SQL mode and time zone; the script sets its
    // own as well) and, as a dump tool sets it, tables created in any order.
    std::unique_ptr<DbConnection> session = accounts_.Connect(client);
    DbConnection& conn = *session;
    conn.Exec("SET SESSION foreign_key_checks=0, unique_checks=0");
    const std::string staging = StagingName(banco);
    // Clears a staging database left by an earlier attempt.
    conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(staging));
    conn.Exec("CREATE DATABASE " + QuoteName(staging));
    conn.Use(staging);
    stagingMade = true;
    // The script may name only the staging database. Naming the client's live copy is refused as
    // well.
    std::vector<std::string> forbidden = forbidden_;
    forbidden.push_back(banco);

    // No statement can be larger than the server accepts; holding a bigger
    // one (a corrupt or hostile archive) would only eat memory.
    size_t maxStatement = size_t(256) << 20;
    if (auto packet = conn.Scalar("SELECT @@max_allowed_packet"))
      maxStatement = static_cast<size_t>(std::stoull(*packet));
    SqlScriptSplitter splitter(maxStatement);
    const int limit = accounts_.Limits().statementSeconds;
    StatementTimer timer([&] { return accounts_.Connect(client); }, conn.ThreadId(), limit);
    uint64_t statements = 0;
    // statements counts only the statements that ran, so statements+1 in a message is the 1-based
    // number of the failing one. A skipped empty query is not counted.
    auto run = [&](std::string&& sql) {
      if (job.cancel) throw Cancelled();
      if (auto other = ForeignSchemaIn(sql, staging, forbidden))
        throw std::runtime_error("instrução " + std::to_string(statements + 1) +
                                 " do script recusada: nomeia o banco " + Printable(*other, 64));
      if (auto why = AccountStatementIn(sql))
        throw std::runtime_error("instrução " + std::to_string(statements + 1) +
                                 " do script recusada: " + *why);
      timer.Begin();
      try {
        conn.Exec(sql);
      } catch (const DbError& e) {
        const bool late = timer.End();
        if (!late && e.Code() == kErEmptyQuery) return;
        throw std::runtime_error("instrução " + std::to_string(statements + 1) +
                                 " do script: " + (late ? TimeLimitText(limit) : e.Text()));
      }
      if (timer.End())
        throw std::runtime_error("instrução " + std::to_string(statements + 1) +
                                 " do script: " + TimeLimitText(limit));
      ++statements;
    };
    std::vector<char> buf(1 << 20);
    uint64_t done = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
      if (n < 0) throw std::runtime_error(std::string("zip: ") + zip_file_strerror(f.get()));
      if (n == 0) break;
      splitter.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), run);
      done += static_cast<uint64_t>(n);
      // Reading 100 of 200 MiB gives 45. The cap at 89 leaves 90 and up for the conversion stage,
      // and a zero size gives 0.
      int pct = info.size ? static_cast<int>(done * 90 / info.size) : 0;
      Update(job, std::min(pct, 89), kStageRestore);
    }
    // Finish passes run whatever the splitter still holds after the last chunk.
    splitter.Finish(run);
    f.reset();

    Update(job, 90, kStageInnoDb);
    Stage(job, kStageInnoDb);
    auto tables = conn.Query(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE()"
        " AND TABLE_TYPE='BASE TABLE' AND ENGINE='MyISAM' ORDER BY TABLE_NAME");
    for (size_t i = 0; i < tables.size(); ++i) {
      if (job.cancel) throw Cancelled();
      const std::string name = tables[i][0].value_or("");
      try {
        conn.Exec("ALTER TABLE " + QuoteName(name) + " ENGINE=InnoDB");
      } catch (const DbError& e) {
        // The rows are intact in MyISAM; the copy stays usable, only without
        // transactions on this table.
        log_.Line("restauração de " + banco + ": tabela " + name + " ficou em MyISAM: " + e.Text());
      }
      // With 3 tables, progress goes 93, 96, 99.
      Update(job, 90 + static_cast<int>((i + 1) * 9 / tables.size()), kStageInnoDb);
    }
    if (job.cancel) throw Cancelled();
    // A failure while the copy is being replaced leaves the staging database
    // for the operator: it holds the complete restore.
    stagingMade = false;
    ReplaceCopy(conn, staging, banco);
    // Done is set, restoring is cleared and the status is persisted before the archive goes and
    // DONE is announced.
    RestoreStatus final;
    {
      std::lock_guard lock(job.mutex);
      job.status.progresso = 100;
      job.status.acao = kStageInnoDb;
      job.status.state = RestoreStatus::State::Done;
      final = job.status;
    }
    {
      std::lock_guard lock(entry.mutex);
      entry.restoring = false;
    }
    Persist(banco, final);
    log_.Line("restauração de " + banco + ": concluída, " + std::to_string(statements) +
              " instruções, " + std::to_string(tables.size()) + " tabelas convertidas para InnoDB");
    removeArchive.Now();
    Stage(job, "DONE");
    return;
  } catch (const Cancelled&) {
    std::lock_guard lock(job.mutex);
    job.status.state = RestoreStatus::State::Failed;
    job.status.erro = "restauração interrompida pela parada do serviço";
  } catch (const DbError& e) {
    std::lock_guard lock(job.mutex);
    job.status.state = RestoreStatus::State::Failed;
    job.status.erro = e.Text();
  } catch (const std::exception& e) {
    std::lock_guard lock(job.mutex);
    job.status.state = RestoreStatus::State::Failed;
    job.status.erro = e.what();
  }
  if (stagingMade) {
    // The half-made staging database goes; the client's copy was not touched.
    try {
      // The session from the try block no longer exists here, so a new connection is made.
      accounts_.Connect(client)->Exec("DROP DATABASE IF EXISTS " + QuoteName(StagingName(banco)));
    } catch (const DbError& e) {
      log_.Line("restauração de " + banco + ": banco de preparo não removido: " + e.Text());
    }
  }
  RestoreStatus final;
  {
    std::lock_guard lock(job.mutex);
    final = job.status;
  }
  {
    std::lock_guard lock(entry.mutex);
    entry.restoring = false;
  }
  Persist(banco, final);
  log_.Line("restauração de " + banco + ": falhou: " + Printable(final.erro, 500));
  removeArchive.Now();
  Stage(job, "FAILED");
}

// Steps: read and drop triggers and views in staging, read routine definitions, drop and recreate
// the client's database, move every table in one RENAME, and then recreate the other objects in
// order. Staging is dropped last.
void RestoreManager::ReplaceCopy(DbConnection& conn, const std::string& staging,
                                 const std::string& banco) {
  const std::string from = QuoteName(staging);
  const std::string schema = conn.Quote(staging);
  // Views, triggers and stored routines cannot change database with the
  // tables: their definitions are read, dropped here and made again there. A definition
  // that names the staging database by name is made to name the copy's.
  auto local = [&](std::string text) {
    const std::string qualified = from + ".";
    for (size_t at; (at = text.find(qualified)) != std::string::npos;)
      text.erase(at, qualified.size());
    return text;
  };
  std::vector<std::string> views, triggers, routines;
  for (auto& r : conn.Query("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES"
                            " WHERE ROUTINE_SCHEMA=" +
                            schema + " ORDER BY ROUTINE_TYPE, ROUTINE_NAME")) {
    // Any type other than FUNCTION is read as PROCEDURE.
    const std::string kind = r[0].value_or("") == "FUNCTION" ? "FUNCTION" : "PROCEDURE";
    auto def = conn.Query("SHOW CREATE " + kind + " " + from + "." + QuoteName(r[1].value_or("")));
    // Column 2 holds the definition for SHOW CREATE FUNCTION, PROCEDURE and TRIGGER, and column 1
    // for SHOW CREATE VIEW. Routines are not dropped here; they go with the staging database.
    if (!def.empty() && def[0].size() > 2 && def[0][2]) routines.push_back(local(*def[0][2]));
  }
  for (auto& r : conn.Query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS"
                            " WHERE TRIGGER_SCHEMA=" +
                            schema + " ORDER BY ACTION_ORDER")) {
    auto def = conn.Query("SHOW CREATE TRIGGER " + from + "." + QuoteName(r[0].value_or("")));
    if (!def.empty() && def[0].size() > 2 && def[0][2]) triggers.push_back(local(*def[0][2]));
    conn.Exec("DROP TRIGGER " + from + "." + QuoteName(r[0].value_or("")));
  }
  for (auto& r : conn.Query("SELECT TABLE_NAME FROM information_schema.VIEWS"
                            " WHERE TABLE_SCHEMA=" +
                            schema + " ORDER BY TABLE_NAME")) {
    auto def = conn.Query("SHOW CREATE VIEW " + from + "." + QuoteName(r[0].value_or("")));
    if (!def.empty() && def[0].size() > 1 && def[0][1]) views.push_back(local(*def[0][1]));
  }
  // All definitions are read before any view is dropped.
  for (auto& r : conn.Query("SELECT TABLE_NAME FROM information_schema.VIEWS"
                            " WHERE TABLE_SCHEMA=" +
                            schema))
    conn.Exec("DROP VIEW " + from + "." + QuoteName(r[0].value_or("")));
  std::string rename;
  for (auto& r : conn.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=" +
                            schema + " AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME")) {
    const std::string name = QuoteName(r[0].value_or(""));
    // Tables a and b give "RENAME TABLE staging.a TO banco.a, staging.b TO banco.b", with both
    // names quoted.
    rename += (rename.empty() ? "RENAME TABLE " : ", ") + from + "." + name + " TO " +
              QuoteName(banco) + "." + name;
  }

  // From here the earlier copy is gone; every table moves in one statement.
  conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(banco));
  conn.Exec("CREATE DATABASE " + QuoteName(banco));
  if (!rename.empty()) conn.Exec(rename);
  conn.Use(banco);
  // Routines first: a view may call a function.
  for (auto& r : routines) conn.Exec(r);
  // A view may use another: each round makes those whose parts exist.
  while (!views.empty()) {
    std::vector<std::string> later;
    std::string lastError;
    for (auto& v : views) {
      try {
        conn.Exec(v);
      } catch (const DbError& e) {
        later.push_back(v);
        lastError = e.Text();
      }
    }
    if (later.size() == views.size()) throw std::runtime_error("visão não recriada: " + lastError);
    views = std::move(later);
  }
  // Triggers come last, in their action order, once their tables are in place.
  for (auto& t : triggers) conn.Exec(t);
  conn.Exec("DROP DATABASE IF EXISTS " + from);
}

}  // namespace syncora::cloud
