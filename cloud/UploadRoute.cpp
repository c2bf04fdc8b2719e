// POST /sync/v1/upload: the backup archive of a full synchronisation. The
// request carries no credentials; only the address that has just opened a
// synchronisation (requisicoes/delete) may send its client's archive, once,
// within the window. The archive is inspected before it replaces the copy.
#include <httplib.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cloud/Answers.h"
#include "cloud/CloudService.h"
#include "cloud/Registry.h"
#include "cloud/Restore.h"

namespace syncora::cloud {
namespace fs = std::filesystem;
namespace {

// Every refusal of an upload for want of permission reads the same, so that
// nobody can tell a known database name from an unknown one.
constexpr const char* kUploadRefused = "upload não autorizado";

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

std::string RandomName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
}

}  // namespace

void CloudService::Upload(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  auto reject = [&](int status, const std::string& name, const std::string& why) {
    res.set_header("Connection", "close");
    log_.Line("upload recusado (" + Printable(name) + "): " + Printable(why, 300));
    QJsonObject file{{"status", "erro"}, {"name", Q(name)}, {"erro", Q(why)}};
    SendJson(res, status, {{"files", QJsonArray{file}}});
  };
  if (!req.is_multipart_form_data()) return reject(400, "", "esperado multipart/form-data");
  if (req.get_header_value<uint64_t>("Content-Length") > options_.maxUpload)
    return reject(413, "", "arquivo maior que o limite");

  const fs::path uploads = fs::path(options_.dataDir) / "uploads";
  const fs::path temp = uploads / (".entrada-" + RandomName() + ".part");
  std::ofstream out;
  std::string part, fileName, banco, error;
  int errorStatus = 0;
  const ClientInfo* client = nullptr;
  uint64_t written = 0;
  int fileParts = 0;
  auto fail = [&](int status, std::string why) {
    errorStatus = status;
    error = std::move(why);
    return false;
  };
  bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        if (part != "file") return true;
        if (++fileParts > 1) return fail(400, "mais de uma parte \"file\"");
        fileName = header.filename;
        const std::string stem = fileName.size() > 4 ? fileName.substr(0, fileName.size() - 4) : "";
        if (fileName.size() <= 4 || fileName.compare(fileName.size() - 4, 4, ".zip") != 0 ||
            !IsSafeDatabaseName(stem))
          return fail(400, "nome de arquivo inválido");
        banco = stem;
        // The upload carries no credentials; only the address that has
        // just opened a synchronisation (requisicoes/delete) may replace
        // the copy, once, within the window. Unknown names, the state
        // database and every other refusal read alike.
        // The permission is looked up for every name, known or not, so
        // that both refusals take the same path and the same time; it is
        // used up only once the archive has passed inspection.
        client = registry_.FindByBanco(banco);
        const bool allowed = state_->UploadAllowed(banco, req.remote_addr);
        if (!client || banco == options_.stateDb || !allowed) {
          refusals_->Refused(req.remote_addr);
          log_.Line("upload de " + Printable(banco) + " de " + Printable(req.remote_addr) +
                    ": sem sincronismo aberto deste endereço na janela (ou banco desconhecido)");
          return fail(403, kUploadRefused);
        }
        if (restores_->Running(banco))
          return fail(409, "restauração já em andamento para " + banco);
        out.open(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(500, "não foi possível gravar o arquivo");
        fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        return true;
      },
      [&](const char* data, size_t n) {
        if (part != "file") return true;  // the token part holds a fixed text
        written += n;
        if (written > options_.maxUpload) return fail(413, "arquivo maior que o limite");
        out.write(data, static_cast<std::streamsize>(n));
        if (!out) return fail(507, "falha ao gravar o arquivo (disco cheio?)");
        return true;
      });
  if (out.is_open()) out.close();
  std::error_code ec;
  if (!ok || errorStatus) {
    fs::remove(temp, ec);
    return reject(errorStatus ? errorStatus : 400, fileName,
                  error.empty() ? "corpo multipart inválido" : error);
  }
  if (fileParts == 0) {
    fs::remove(temp, ec);
    return reject(400, "", "parte \"file\" ausente");
  }
  try {
    ArchiveInfo info = InspectArchive(temp.string());
    (void)info;
  } catch (const BadRequest& e) {
    fs::remove(temp, ec);
    return reject(400, fileName, e.what());
  }
  // A sound archive uses the permission up; of two that arrive together
  // one gets it. A broken one has left it in place for the agent's next try.
  if (!state_->ClaimUpload(banco, req.remote_addr)) {
    fs::remove(temp, ec);
    refusals_->Refused(req.remote_addr);
    return reject(403, fileName, kUploadRefused);
  }
  if (restores_->Running(banco)) {
    fs::remove(temp, ec);
    return reject(409, fileName, "restauração já em andamento para " + banco);
  }
  const fs::path target = uploads / (banco + ".zip");
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return reject(500, fileName, "não foi possível guardar o arquivo");
  }
  // Start refuses a second restore of the same database by itself; no
  // lock of the service is held while it waits for the client's running
  // requisition to end.
  if (!restores_->Start(*client, target.string())) {
    fs::remove(target, ec);
    return reject(409, fileName, "restauração já em andamento para " + banco);
  }
  log_.Line("upload de " + fileName + " aceito (" + std::to_string(written) +
            " bytes); restauração iniciada");
  QJsonObject file{{"status", "ok"}, {"name", Q(fileName)}};
  SendJson(res, 200, {{"files", QJsonArray{file}}});
}

}  // namespace syncora::cloud
