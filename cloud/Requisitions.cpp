#include "cloud/Requisitions.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace syncora::cloud {
namespace {

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

}  // namespace

std::vector<std::string> ParseRequisitionBody(std::string_view body) {
  QJsonParseError err{};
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
  int index = 0;
  for (const QJsonValue& item : items) {
    ++index;
    QJsonValue sql = item.toObject().value(QStringLiteral("SQL"));
    if (!item.isObject() || !sql.isString())
      throw BadRequest("JSON inválido: item " + std::to_string(index) + " sem \"SQL\" em texto");
    QByteArray b64 = sql.toString().toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    // Qt accepts a missing "=" padding; the agent always pads, and a length
    // that is not a multiple of 4 means a cut or altered text.
    if (!decoded || b64.size() % 4 != 0)
      throw BadRequest("Base64 inválido no item " + std::to_string(index));
    out.emplace_back(decoded.decoded.constData(), static_cast<size_t>(decoded.decoded.size()));
  }
  return out;
}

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

BancoLocks::Entry& BancoLocks::For(const std::string& banco) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[banco];
  if (!e) e = std::make_unique<Entry>();
  return *e;
}

void StateDb::Ensure() {
  std::call_once(ensured_, [this] {
    DbConnection conn(params_, "utf8mb4");
    conn.Exec("CREATE DATABASE IF NOT EXISTS " + QuoteName(name_));
    conn.Use(name_);
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS requisicoes_aplicadas ("
        " TOKEN VARBINARY(128) NOT NULL,"
        " CODREQ BIGINT NOT NULL,"
        " RESUMO CHAR(64) CHARACTER SET ascii NOT NULL,"
        " BANCO VARCHAR(64) NOT NULL,"
        " INSTRUCOES INT NOT NULL,"
        " APLICADA DATETIME NOT NULL,"
        " PRIMARY KEY (TOKEN, CODREQ)) ENGINE=InnoDB");
    conn.Exec(
        "CREATE TABLE IF NOT EXISTS sincronismos_liberados ("
        " BANCO VARCHAR(64) NOT NULL,"
        " TOKEN VARBINARY(128) NOT NULL,"
        " LIBERADO DATETIME NOT NULL,"
        " PRIMARY KEY (BANCO)) ENGINE=InnoDB");
  });
}

ApplyOutcome StateDb::Apply(const ClientInfo& client, int64_t codreq,
                            const std::vector<std::string>& statements) {
  Ensure();
  BancoLocks::Entry& entry = locks_.For(client.banco);
  std::lock_guard lock(entry.mutex);
  if (entry.restoring) return {ApplyOutcome::Kind::Restoring, {}};

  const std::string digest = StatementsDigest(statements);
  const std::string table = QuoteName(name_) + ".requisicoes_aplicadas";
  // The statements' bytes are in the client's local character set; a
  // connection in the same set hands them to the server unchanged.
  DbConnection conn(params_, client.charset, true);
  const std::string token = conn.Quote(client.token);
  auto previous = conn.Scalar("SELECT RESUMO FROM " + table + " WHERE TOKEN=" + token +
                              " AND CODREQ=" + std::to_string(codreq));
  if (previous && *previous == digest) return {ApplyOutcome::Kind::AlreadyApplied, {}};

  try {
    conn.Use(client.banco);
  } catch (const DbError& e) {
    return {ApplyOutcome::Kind::Failed, e.Text(), 0};
  }
  conn.Exec("START TRANSACTION");
  for (size_t i = 0; i < statements.size(); ++i) {
    // An empty captured statement changes nothing; sent to the server it would
    // fail ("Query was empty") and block the client's queue for good.
    if (IsBlank(statements[i])) continue;
    try {
      conn.Exec(statements[i]);
    } catch (const DbError& e) {
      if (e.Code() == kErEmptyQuery) continue;
      try {
        conn.Exec("ROLLBACK");
      } catch (const DbError&) {
        // The connection is closed below; the server rolls back on its own.
      }
      return {ApplyOutcome::Kind::Failed, e.Text(), i + 1};
    }
  }
  conn.Exec("INSERT INTO " + table +
            " (TOKEN, CODREQ, RESUMO, BANCO, INSTRUCOES, APLICADA) VALUES (" + token + "," +
            std::to_string(codreq) + "," + conn.Quote(digest) + "," + conn.Quote(client.banco) +
            "," + std::to_string(statements.size()) +
            ",NOW()) ON DUPLICATE KEY UPDATE RESUMO=VALUES(RESUMO), BANCO=VALUES(BANCO),"
            " INSTRUCOES=VALUES(INSTRUCOES), APLICADA=VALUES(APLICADA)");
  conn.Exec("COMMIT");
  return {ApplyOutcome::Kind::Applied, {}};
}

void StateDb::StartSynchronisation(const ClientInfo& client) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  const std::string token = conn.Quote(client.token);
  conn.Exec("START TRANSACTION");
  conn.Exec("DELETE FROM requisicoes_aplicadas WHERE TOKEN=" + token);
  conn.Exec("REPLACE INTO sincronismos_liberados (BANCO, TOKEN, LIBERADO) VALUES (" +
            conn.Quote(client.banco) + "," + token + ",NOW())");
  conn.Exec("COMMIT");
}

bool StateDb::UploadAllowed(const std::string& banco) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  // A day covers the dump and compression of a large database.
  return conn
      .Scalar("SELECT 1 FROM sincronismos_liberados WHERE BANCO=" + conn.Quote(banco) +
              " AND LIBERADO > NOW() - INTERVAL 1 DAY")
      .has_value();
}

void StateDb::ConsumeUpload(const std::string& banco) {
  Ensure();
  DbConnection conn(params_, "utf8mb4");
  conn.Use(name_);
  conn.Exec("DELETE FROM sincronismos_liberados WHERE BANCO=" + conn.Quote(banco));
}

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
