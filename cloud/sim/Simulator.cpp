/*
 * Generates random restaurant work on the local database and records it the way the host system
 * does. Step makes a weighted choice among five kinds of work; each reads the rows it needs and
 * returns literal statements, or none when nothing fits. Record then runs them in one transaction
 * and copies each one into sqllog. Run repeats Step at the configured rate and pauses while config
 * marks a synchronisation. All queries go through the one connection the constructor opens.
 */
#include "cloud/sim/Simulator.h"

#include <QString>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace syncora::sim {
namespace {

const char* const kWaiters[] = {"João", "Maria", "Zé Carlos", "Ana Lúcia", "Conceição"};
const char* const kNotes[] = {"sem cebola", "bem passado", "molho à parte", "pouco gelo",
                              "sem açúcar", "para viagem", "ponto médio"};

// Turns cents back into DECIMAL text with two fraction digits: 1250 gives "12.50" and 5 gives
// "0.05".
std::string Money(long long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", cents / 100, cents % 100);
  return buf;
}

// DECIMAL text ("12.50") to cents, without floating point.
long long Cents(const std::string& text) {
  // Only the first two fraction digits count, and a shorter fraction is padded: "12.5" gives 1250
  // and "12.345" gives 1234. Any other character is skipped.
  long long whole = 0, frac = 0;
  int fracDigits = 0;
  bool dot = false, neg = false;
  for (char c : text) {
    if (c == '-')
      neg = true;
    else if (c == '.')
      dot = true;
    else if (c >= '0' && c <= '9') {
      if (!dot)
        whole = whole * 10 + (c - '0');
      else if (fracDigits < 2)
        frac = frac * 10 + (c - '0'), ++fracDigits;
    }
  }
  while (fracDigits < 2) frac *= 10, ++fracDigits;
  long long v = whole * 100 + frac;
  return neg ? -v : v;
}

}  // namespace

Simulator::Simulator(SimOptions options) : options_(std::move(options)), rng_(options_.seed) {
  conn_ = std::make_unique<cloud::DbConnection>(options_.db, options_.charset);
  conn_->Use(options_.database);
}

Simulator::~Simulator() = default;

int Simulator::Pick(int n) {
  return std::uniform_int_distribution<int>(0, n - 1)(rng_);
}

long long Simulator::Scalar(const std::string& sql) {
  auto v = conn_->Scalar(sql);
  return v ? std::stoll(*v) : 0;
}

// The single quotes are part of the format, so the result drops straight into a statement as a
// literal local time.
std::string Simulator::Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "'%Y-%m-%d %H:%M:%S'", &tm);
  return buf;
}

// The sample names and notes are UTF-8 in the source; on a latin1 connection they are re-encoded
// first, so the stored bytes are in the connection's set.
std::string Simulator::Text(const std::string& utf8) {
  QString s = QString::fromUtf8(utf8.c_str());
  QByteArray bytes = options_.charset == "latin1" ? s.toLatin1() : s.toUtf8();
  return conn_->Quote(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// Each statement runs and is then copied into sqllog within the same transaction, so a failure
// rolls back both the change and its log rows. A failing ROLLBACK is ignored and the first error
// is rethrown; the counters grow only after COMMIT.
void Simulator::Record(const std::vector<std::string>& statements) {
  conn_->Exec("START TRANSACTION");
  try {
    for (const auto& s : statements) {
      conn_->Exec(s);
      conn_->Exec("INSERT INTO sqllog (SQLTEXT) VALUES (" + conn_->Quote(s) + ")");
    }
    conn_->Exec("COMMIT");
  } catch (...) {
    try {
      conn_->Exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  stats_.operations++;
  stats_.statements += statements.size();
}

std::vector<std::string> Simulator::OpenOrder() {
  // Only a free table can take a new order. The new key is the largest key so far plus one,
  // written out as a literal.
  auto free = conn_->Query("SELECT CODIGO FROM mesas WHERE SITUACAO='LIVRE' ORDER BY CODIGO");
  if (free.empty()) return {};
  std::string mesa = *free[static_cast<size_t>(Pick(static_cast<int>(free.size())))][0];
  long long id = Scalar("SELECT COALESCE(MAX(CODIGO),0)+1 FROM pedidos");
  return {"INSERT INTO pedidos (CODIGO,MESA,ABERTURA,GARCOM,TOTAL) VALUES (" + std::to_string(id) +
              "," + mesa + "," + Now() + "," + Text(kWaiters[Pick(5)]) + ",0.00)",
          "UPDATE mesas SET SITUACAO='OCUPADA' WHERE CODIGO=" + mesa};
}

std::vector<std::string> Simulator::AddItem() {
  auto open =
      conn_->Query("SELECT CODIGO,TOTAL FROM pedidos WHERE FECHAMENTO IS NULL ORDER BY CODIGO");
  if (open.empty()) return {};
  const auto& order = open[static_cast<size_t>(Pick(static_cast<int>(open.size())))];
  auto products = conn_->Query("SELECT CODIGO,PRECO FROM produtos WHERE ATIVO='S' ORDER BY CODIGO");
  if (products.empty()) return {};
  const auto& product = products[static_cast<size_t>(Pick(static_cast<int>(products.size())))];
  int quantity = 1 + Pick(3);
  long long unit = Cents(*product[1]);
  // The new total is the order's current total plus this line. TOTAL 10.00, price 4.50 and
  // quantity 2 give 1000 + 900 = 1900 cents, written as 19.00.
  long long total = Cents(*order[1]) + unit * quantity;
  long long id = Scalar("SELECT COALESCE(MAX(CODIGO),0)+1 FROM itenspedido");
  std::string note = Pick(3) == 0 ? Text(kNotes[Pick(7)]) : "NULL";
  return {"INSERT INTO itenspedido (CODIGO,PEDIDO,PRODUTO,QUANTIDADE,UNITARIO,OBS) VALUES (" +
              std::to_string(id) + "," + *order[0] + "," + *product[0] + "," +
              std::to_string(quantity) + ".000," + Money(unit) + "," + note + ")",
          "UPDATE pedidos SET TOTAL=" + Money(total) + " WHERE CODIGO=" + *order[0]};
}

// The payment's value is the order's TOTAL text as read. The payment time and the closing time
// share one Now() value.
std::vector<std::string> Simulator::TakePayment() {
  auto due = conn_->Query(
      "SELECT CODIGO,MESA,TOTAL FROM pedidos WHERE FECHAMENTO IS NULL AND TOTAL>0 ORDER BY CODIGO");
  if (due.empty()) return {};
  const auto& order = due[static_cast<size_t>(Pick(static_cast<int>(due.size())))];
  static const char* const kForms[] = {"DINHEIRO", "DEBITO", "CREDITO", "PIX", "VALE"};
  long long id = Scalar("SELECT COALESCE(MAX(CODIGO),0)+1 FROM pagamentos");
  std::string now = Now();
  std::vector<std::string> out = {
      "INSERT INTO pagamentos (CODIGO,PEDIDO,FORMA,VALOR,DATAHORA) VALUES (" + std::to_string(id) +
          "," + *order[0] + ",'" + kForms[Pick(5)] + "'," + *order[2] + "," + now + ")",
      "UPDATE pedidos SET FECHAMENTO=" + now + " WHERE CODIGO=" + *order[0]};
  // An order with a NULL MESA closes without freeing any table.
  if (order[1]) out.push_back("UPDATE mesas SET SITUACAO='LIVRE' WHERE CODIGO=" + *order[1]);
  return out;
}

std::vector<std::string> Simulator::ChangePrice() {
  auto products = conn_->Query("SELECT CODIGO,PRECO FROM produtos ORDER BY CODIGO");
  if (products.empty()) return {};
  const auto& p = products[static_cast<size_t>(Pick(static_cast<int>(products.size())))];
  long long cents = Cents(*p[1]);
  // Integer division truncates toward zero. For 1250 cents with Pick giving 17, the change is 1250
  // * 7 / 100 = 87, so the new price is 1337. The price never drops below 100 cents.
  long long change = cents * (Pick(21) - 10) / 100;  // -10 % .. +10 %
  long long price = std::max(100LL, cents + change);
  // ALTERADO changes by itself on update; written out, the copy gets the same.
  return {"UPDATE produtos SET PRECO=" + Money(price) + ",ALTERADO=" + Now() +
          " WHERE CODIGO=" + *p[0]};
}

std::vector<std::string> Simulator::ToggleReservation() {
  auto tables =
      conn_->Query("SELECT CODIGO,SITUACAO FROM mesas WHERE SITUACAO<>'OCUPADA' ORDER BY CODIGO");
  if (tables.empty()) return {};
  const auto& t = tables[static_cast<size_t>(Pick(static_cast<int>(tables.size())))];
  std::string next = *t[1] == "LIVRE" ? "RESERVADA" : "LIVRE";
  return {"UPDATE mesas SET SITUACAO='" + next + "' WHERE CODIGO=" + *t[0]};
}

std::vector<std::string> Simulator::Step() {
  // Weights: items are the bulk of a restaurant's day.
  static const int kWeights[] = {20, 45, 20, 8, 7};
  // roll runs from 0 to 99 against the running sums 20, 65, 85, 93 and 100. A roll of 70 passes 20
  // and 65, then stops below 85, which chooses kind 2.
  int roll = Pick(100), kind = 0;
  for (int acc = kWeights[0]; roll >= acc; acc += kWeights[++kind]) {
  }
  std::vector<std::string> statements;
  // A kind that finds nothing to do hands over to the next one, wrapping around. So a step comes
  // back empty only when all five kinds do.
  for (int attempt = 0; attempt < 5 && statements.empty(); ++attempt, kind = (kind + 1) % 5) {
    switch (kind) {
      case 0:
        statements = OpenOrder();
        break;
      case 1:
        statements = AddItem();
        break;
      case 2:
        statements = TakePayment();
        break;
      case 3:
        statements = ChangePrice();
        break;
      case 4:
        statements = ToggleReservation();
        break;
    }
  }
  if (!statements.empty()) Record(statements);
  return statements;
}

bool Simulator::SynchronisationPending() {
  try {
    // Only the first config row by CODIGO counts, and only the exact value S. A query error, such
    // as a missing table, reads as no synchronisation.
    auto v = conn_->Scalar("SELECT SINCRONIZARWEB FROM config ORDER BY CODIGO LIMIT 1");
    return v && *v == "S";
  } catch (const cloud::DbError&) {
    return false;
  }
}

SimStats Simulator::Run(const std::function<bool()>& stop) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  // A rate of 2 gives a 500 ms period. A rate of 0 gives zero, so steps follow one another without
  // waiting.
  const auto period = options_.rate > 0 ? std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(1.0 / options_.rate))
                                        : clock::duration::zero();
  bool paused = false;
  while (!stop() && (options_.count == 0 || stats_.operations < options_.count)) {
    if (!options_.ignoreSync && SynchronisationPending()) {
      if (!paused) std::fprintf(stderr, "comandex-sim: sincronização em andamento, pausado\n");
      paused = true;
      stats_.pausedChecks++;
      // Checks come about half a second apart, slept in 100 ms slices so stop() is seen quickly.
      // next is reset afterwards, so the paused time is not made up with a burst of steps.
      for (int i = 0; i < 5 && !stop(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      next = clock::now();
      continue;
    }
    if (paused) std::fprintf(stderr, "comandex-sim: sincronização concluída, retomando\n");
    paused = false;
    auto statements = Step();
    if (!options_.quiet)
      for (const auto& s : statements) {
        // The terminal reads UTF-8; the statement's bytes are in the connection's set.
        QByteArray shown =
            options_.charset == "latin1"
                ? QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())).toUtf8()
                : QByteArray(s.data(), static_cast<qsizetype>(s.size()));
        std::printf("%s\n", shown.constData());
      }
    std::fflush(stdout);
    // Adding the period to the planned time, rather than to the current time, keeps the rate
    // steady when a step is slow. The wait is sliced into at most 100 ms so stop() is noticed.
    next += period;
    while (!stop() && clock::now() < next)
      std::this_thread::sleep_for(
          std::min<clock::duration>(next - clock::now(), std::chrono::milliseconds(100)));
  }
  return stats_;
}

}  // namespace syncora::sim
