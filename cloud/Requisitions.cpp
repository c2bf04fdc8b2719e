/*
 * Turns a requisition body into the statements' raw bytes, fingerprints the list, and decides
 * which statements must run outside a transaction. StateDb keeps the service's own database. Apply
 * runs a client's statements in steps, recording each step's progress in the same state
 * transaction so that a resent requisition resumes or is skipped. The other StateDb methods manage
 * the one-row-per-database upload permission. BancoLocks entries, shared with restores, keep one
 * requisition per database at a time and keep requisitions out while a restore runs.
 */
#include "cloud/Requisitions.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>

#include "cloud/AccountGuard.h"
#include "cloud/CopyChecks.h"
#include "cloud/Log.h"
#include "cloud/SchemaGuard.h"
#include "cloud/StatementTimer.h"

namespace syncora::cloud {
namespace {

bool BlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// An empty string counts as blank, since all_of over nothing is true.
bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), BlankChar);
}

}  // namespace

// TimeLimitText(30) ends in "limite de 30 s por instrução"; it follows the "#SQLSTATE message"
// shape of ApplyOutcome::error.
std::string TimeLimitText(int seconds) {
  return "#70100Instrução interrompida: passou do limite de " + std::to_string(seconds) +
         " s por instrução";
}

std::vector<std::string> ParseRequisitionBody(std::string_view body) {
  QJsonParseError err{};
  // fromRawData does not copy, so the parse reads the caller's bytes directly and they must stay
  // alive for the call.
  QJsonDocument doc = QJsonDocument::fromJson(
      QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())), &err);
  if (err.error != QJsonParseError::NoError)
    throw BadRequest("JSON inválido: " + err.errorString().toStdString() + " (posição " +
                     std::to_string(err.offset) + ")");
  if (!doc.isObject()) throw BadRequest("JSON inválido: esperado um objeto com \"sqls\"");
  QJsonValue sqls = doc.object().value(QStringLiteral("sqls"));
  if (!sqls.isArray()) throw BadRequest("JSON inválido: \"sqls\" ausente ou não é uma lista");
  std::vector<std::string> out;
  const QJsonArray items = sqls.toArray();
  out.reserve(static_cast<size_t>(items.size()));
  // Counted from 1 in the messages, so the first item is "item 1".
  int index = 0;
  for (const QJsonValue& item : items) {
    ++index;
    // A non-object item yields an empty object here, so its value is undefined and the next check
    // refuses it along with a non-text SQL.
    QJsonValue sql = item.toObject().value(QStringLiteral("SQL"));
    if (!item.isObject() || !sql.isString())
      throw BadRequest("JSON inválido: item " + std::to_string(index) + " sem \"SQL\" em texto");
    QByteArray b64 = sql.toString().toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    // Qt accepts a missing "=" padding; the agent always pads, and a length
    // that is not a multiple of 4 means a cut or altered text.
    if (!decoded || b64.size() % 4 != 0)
      throw BadRequest("Base64 inválido no item " + std::to_string(index));
    // The decoded bytes are kept as they are, with no character-set conversion, and may hold any
    // byte value.
    out.emplace_back(decoded.decoded.constData(), static_cast<size_t>(decoded.decoded.size()));
  }
  return out;
}

// Gives 64 lowercase hex characters, the width of RESUMO. ["ab","c"] feeds "2:ab" then "1:c",
// while ["a","bc"] feeds "1:a" then "2:bc". An empty list hashes no input at all.
std::string StatementsDigest(const std::vector<std::string>& statements) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (const auto& s : statements) {
    // Length-prefixed, so ["ab","c"] and ["a","bc"] differ.
    QByteArray len = QByteArray::number(static_cast<qulonglong>(s.size())) + ':';
    hash.addData(len);
    hash.addData(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
  }
  return hash.result().toHex().toStdString();
}

// Entries are made on first use and never erased, so the returned reference stays valid as long as
// the BancoLocks does. mutex_ guards only the map lookup; the Entry's own mutex guards its use.
BancoLocks::Entry& BancoLocks::For(const std::string& banco) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[banco];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

bool CommitsImplicitly(std::string_view statement) {
  // The first word, past blanks, comments and the marker of an executable
  // comment ("/*!40101 ...").
  size_t i = 0;
  const size_t n = statement.size();
  for (;;) {
    while (i < n && BlankChar(statement[i])) ++i;
    if (i + 1 < n && statement[i] == '/' && statement[i + 1] == '*') {
      if (i + 2 < n && (statement[i + 2] == '!' || statement[i + 2] == 'M')) {
        i += statement[i + 2] == '!' ? 3 : 4;
        while (i < n && statement[i] >= '0' && statement[i] <= '9') ++i;
        continue;
      }
      size_t end = statement.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    // "#" and "-- " followed by a blank start a comment that runs to the end of the line. "--x" is
    // not a comment, so its word is empty and the result is false.
    if (i < n &&
        (statement[i] == '#' || (statement[i] == '-' && i + 2 < n && statement[i + 1] == '-' &&
                                 BlankChar(statement[i + 2])))) {
      size_t eol = statement.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
      continue;
    }
    break;
  }
  std::string word;
  // Only letters form the word, so "CREATE_X" reads as CREATE and "CREATED" does not match.
  while (i < n && std::isalpha(static_cast<unsigned char>(statement[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i++])));
  static const char* const kWords[] = {
      "ALTER", "ANALYZE", "BEGIN",    "CACHE", "CHECK",    "COMMIT",    "CREATE", "DROP",
      "FLUSH", "GRANT",   "INSTALL",  "LOAD",  "LOCK",     "OPTIMIZE",  "RENAME", "REPAIR",
      "RESET", "REVOKE",  "ROLLBACK", "START", "TRUNCATE", "UNINSTALL", "UNLOCK", "XA"};
  if (std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return word == w; }))
    return true;
  if (word == "SET") {
    // SET autocommit=1 commits; SET autocommit=0 would hold the rest open.
    std::string rest(statement.substr(i));
    std::transform(rest.begin(), rest.end(), rest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Any later mention of autocommit, in any case and with any value, makes the statement run
    // alone.
    return rest.find("autocommit") != std::string::npos;
  }
  return false;
}

void StateDb::Ensure() {
  // If the lambda throws, call_once does not mark the flag, so the next call tries the whole setup
  // again.
  std::call_once(ensured_, [this] {
    DbConnection conn(params_, "utf8mb4");
    conn.Exec("CREATE DATABASE IF NOT EXISTS " + QuoteName(name_));
    conn.Use(name_);
    // FEITAS: statements applied so far of a requisition that stopped part
    // way; NULL once it is complete.
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS requisicoes_aplicadas ("
        " TOKEN VARBINARY(128) NOT NULL,"
        " CODREQ BIGINT NOT NULL,"
        " RESUMO CHAR(64) CHARACTER SET ascii NOT NULL,"
        " BANCO VARCHAR(64) NOT NULL,"
        " INSTRUCOES INT NOT NULL,"
        " FEITAS INT NULL,"
        " APLICADA DATETIME NOT NULL,"
        " PRIMARY KEY (TOKEN, CODREQ)) ENGINE=InnoDB");
    // The primary key on BANCO keeps one permission per database, and a newer announcement
    // replaces the older one.
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS sincronismos_liberados ("
        " BANCO VARCHAR(64) NOT NULL,"
        " TOKEN VARBINARY(128) NOT NULL,"
        " ENDERECO VARCHAR(64) NOT NULL,"
        " LIBERADO DATETIME NOT NULL,"
        " PRIMARY KEY (BANCO)) ENGINE=InnoDB");
    // The client accounts this service made, so that those of clients no
    // longer registered can be dropped.
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS contas_clientes ("
        " USUARIO VARCHAR(80) NOT NULL,"
        " HOST VARCHAR(255) NOT NULL,"
        " PRIMARY KEY (USUARIO, HOST)) ENGINE=InnoDB");
    // A state database of an earlier version of the service.
    conn.Exec("ALTER TABLE requisicoes_aplicadas ADD COLUMN IF NOT EXISTS FEITAS INT NULL");
    // Rows that already existed get an empty ENDERECO.
    conn.Exec(
        "ALTER TABLE sincronismos_liberados ADD COLUMN IF NOT EXISTS"
        " ENDERECO VARCHAR(64) NOT NULL DEFAULT ''");
  });
}

ApplyOutcome StateDb::Apply(const ClientInfo& client, int64_t codreq,
                            const std::vector<std::string>& statements) {
  Ensure();
  BancoLocks::Entry& entry = locks_.For(client.banco);
  // One requisition of a client at a time; another one that comes meanwhile
  // is not kept waiting in a worker (the agent sends it again later).
  std::unique_lock lock(entry.mutex, std::try_to_lock);
  // Busy is returned at once, with no wait. The restoring flag is read under the same mutex that
  // Start holds while setting it.
  if (!lock.owns_lock()) return {ApplyOutcome::Kind::Busy, {}};
  if (entry.restoring) return {ApplyOutcome::Kind::Restoring, {}};

  const std::string digest = StatementsDigest(statements);
  DbConnection state(params_, "utf8mb4");
  state.Use(name_);
  // key holds the quoted token and the code, and serves both the lookup and nothing else. The
  // INSERT rebuilds the same values itself.
  const std::string token = state.Quote(client.token);
  const std::string key = " WHERE TOKEN=" + token + " AND CODREQ=" + std::to_string(codreq);
  size_t next = 0;
  auto previous = state.Query("SELECT RESUMO, FEITAS FROM requisicoes_aplicadas" + key);
  // Only the same code with the same digest resumes. The same code with different statements
  // starts again from 0, and record overwrites that row. Example: FEITAS=3 with 5 statements sets
  // next=3, so the fourth statement runs next. min clamps a stored count larger than the list.
  if (!previous.empty() && previous[0][0] == digest) {
    if (!previous[0][1]) return {ApplyOutcome::Kind::AlreadyApplied, {}};
    next = std::min<size_t>(std::stoull(*previous[0][1]), statements.size());
  }

  // The statements' bytes are in the client's local character set; a
  // connection in the same set hands them to the server unchanged.
  std::unique_ptr<DbConnection> conn = accounts_.Connect(client);
  // A failure to select the database or prepare the check table happens before any statement, so
  // failedIndex is 0.
  try {
    conn->Use(client.banco);
    if (WritesCheckResults(statements)) EnsureCheckTable(*conn);
  } catch (const DbError& e) {
    return {ApplyOutcome::Kind::Failed, e.Text(), 0};
  }
  // Begin and End bracket each statement. When End returns true, Apply reports the time-limit text
  // instead of whatever error the statement gave.
  StatementTimer timer([&] { return accounts_.Connect(client); }, conn->ThreadId(),
                       accounts_.Limits().statementSeconds);
  // Writes the end of the current step inside the open state transaction, so the row takes effect
  // only at the state COMMIT. Example: a step ending at 3 of 5 stores FEITAS=3, and a step ending
  // at 5 of 5 stores NULL.
  auto record = [&](size_t done) {
    const std::string feitas = done == statements.size() ? "NULL" : std::to_string(done);
    state.Exec(
        "INSERT INTO requisicoes_aplicadas (TOKEN, CODREQ, RESUMO, BANCO, INSTRUCOES, FEITAS,"
        " APLICADA) VALUES (" +
        token + "," + std::to_string(codreq) + "," + state.Quote(digest) + "," +
        state.Quote(client.banco) + "," + std::to_string(statements.size()) + "," + feitas +
        ",NOW()) ON DUPLICATE KEY UPDATE RESUMO=VALUES(RESUMO), BANCO=VALUES(BANCO),"
        " INSTRUCOES=VALUES(INSTRUCOES), FEITAS=VALUES(FEITAS), APLICADA=VALUES(APLICADA)");
  };
  // Rolling back the state connection drops this step's record, so the stored FEITAS stays at the
  // previous step's end and a resend restarts this step. The returned index counts from 1.
  auto failed = [&](size_t index, const std::string& error) {
    for (DbConnection* c : {conn.get(), &state}) {
      try {
        c->Exec("ROLLBACK");
      } catch (const DbError&) {
        // The connection is closed below; the server rolls back on its own.
      }
    }
    return ApplyOutcome{ApplyOutcome::Kind::Failed, error, index + 1};
  };

  // The loop body runs at least once, so an empty list still records a NULL row and later reads as
  // AlreadyApplied.
  do {
    // One step: a statement that commits implicitly on its own, or the run
    // of ordinary statements up to the next such one.
    size_t end = next;
    // [INSERT, INSERT, CREATE, INSERT] runs as {0,1}, then {2}, then {3}.
    const bool alone = end < statements.size() && CommitsImplicitly(statements[end]);
    if (alone)
      ++end;
    else
      while (end < statements.size() && !CommitsImplicitly(statements[end])) ++end;

    state.Exec("START TRANSACTION");
    record(end);
    // A statement that runs alone gets no explicit transaction, since it commits by itself.
    if (!alone) conn->Exec("START TRANSACTION");
    for (size_t i = next; i < end; ++i) {
      // An empty captured statement changes nothing; sent to the server it
      // would fail ("Query was empty") and block the client's queue for good.
      if (IsBlank(statements[i])) continue;
      // Both checks run before anything is sent to the server. A refused statement rolls back the
      // whole step.
      if (auto other = ForeignSchemaIn(statements[i], client.banco, forbidden_))
        return failed(i, "#42000Instrução recusada: o banco '" + Printable(*other, 64) +
                             "' não pertence a este cliente");
      if (auto why = AccountStatementIn(statements[i]))
        return failed(i, "#42000Instrução recusada: " + *why);
      timer.Begin();
      try {
        conn->Exec(statements[i]);
      } catch (const DbError& e) {
        if (timer.End()) return failed(i, TimeLimitText(accounts_.Limits().statementSeconds));
        // An empty-query error from a statement that holds only comments is skipped, like a blank
        // one, unless the time limit was passed.
        if (e.Code() == kErEmptyQuery) continue;
        return failed(i, e.Text());
      }
      if (timer.End()) return failed(i, TimeLimitText(accounts_.Limits().statementSeconds));
    }
    // The client's work commits first and the progress record second, on separate connections.
    if (!alone) conn->Exec("COMMIT");
    state.Exec("COMMIT");
    next = end;
  } while (next < statements.size());
  return {ApplyOutcome::Kind::Applied, {}};
}

// Runs in one transaction: it drops every recorded code of the token, so codes can restart, and
// writes or replaces the permission with the address and the current time.
void StateDb::StartSynchronisation(const ClientInfo& client, const std::string& address) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  const std::string token = conn.Quote(client.token);
  conn.Exec("START TRANSACTION");
  conn.Exec("DELETE FROM requisicoes_aplicadas WHERE TOKEN=" + token);
  conn.Exec("REPLACE INTO sincronismos_liberados (BANCO, TOKEN, ENDERECO, LIBERADO) VALUES (" +
            conn.Quote(client.banco) + "," + token + "," + conn.Quote(address) + ",NOW())");
  conn.Exec("COMMIT");
}

// True only for the announcing address and while less than uploadWindowSeconds_ have passed. With
// 600 and an announcement at 10:00:00, the upload is allowed until just before 10:10:00.
bool StateDb::UploadAllowed(const std::string& banco, const std::string& address) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  return conn
      .Scalar("SELECT 1 FROM sincronismos_liberados WHERE BANCO=" + conn.Quote(banco) +
              " AND ENDERECO=" + conn.Quote(address) + " AND LIBERADO > NOW() - INTERVAL " +
              std::to_string(uploadWindowSeconds_) + " SECOND")
      .has_value();
}

// The DELETE uses the same conditions as UploadAllowed. Exec's result is compared with 1, and the
// row can be deleted once, so only one caller gets true.
bool StateDb::ClaimUpload(const std::string& banco, const std::string& address) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  return conn.Exec("DELETE FROM sincronismos_liberados WHERE BANCO=" + conn.Quote(banco) +
                   " AND ENDERECO=" + conn.Quote(address) + " AND LIBERADO > NOW() - INTERVAL " +
                   std::to_string(uploadWindowSeconds_) + " SECOND") == 1;
}
// Deletes whatever the address or age.
void StateDb::ConsumeUpload(const std::string& banco) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  conn.Exec("DELETE FROM sincronismos_liberados WHERE BANCO=" + conn.Quote(banco));
}

// True for complete and partly applied rows alike.
bool StateDb::Recorded(const std::string& token, int64_t codreq) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  return conn
      .Scalar("SELECT 1 FROM requisicoes_aplicadas WHERE TOKEN=" + conn.Quote(token) +
              " AND CODREQ=" + std::to_string(codreq))
      .has_value();
}

}  // namespace syncora::cloud
