#pragma once
// A presentation that records what the agent shows, one line per change in
// the form of the unattended output ("lbStatus\tRealizando backup...",
// "notice\tOffice2007Pink\tFalha ...", "memoLog\t<entry>"), and answers every
// question with `answer`. For tests of the agent without its window.

#include <QString>
#include <QStringList>

#include "app/Presentation.h"
#include "platform/NoticePresenter.h"

namespace syncora::test {

class RecordingPresentation : public app::Presentation {
 public:
  bool answer = true;
  bool detailLog = false;  // "Habilitar Log" ticked

  // Every line recorded so far.
  const QStringList& Lines() const { return lines_; }
  // The latest text of a surface ("lbStatus", "notice", ...); empty when it
  // never changed.
  QString Latest(const QString& surface) const {
    const QString prefix = surface + '\t';
    for (auto it = lines_.crbegin(); it != lines_.crend(); ++it)
      if (it->startsWith(prefix)) return it->mid(prefix.size());
    return {};
  }

  void Log(const QString& line) override { Record("memoLog", line); }
  void LogDetail(const QString& line) override {
    if (detailLog) Record("memoLog", line);
  }
  void ReplaceLog(const QString& text) override { Record("memoLog=", text); }
  void Notice(app::Look look, const QString& text, app::Picture) override {
    SetNoticeLook(look);
    Record("notice", skin_ + '\t' + text);
  }
  void SetNoticeLook(app::Look look) override {
    skin_ = look == app::Look::Failure ? kSkinFailure : kSkinInfo;
  }
  bool Ask(const QString& question) override {
    Record("question", question);
    return answer;
  }
  void ReportError(const QString& text) override { Record("error", text); }
  void SetVersao(const QString& text) override { Record("lbVersao", text); }
  void SetConexao(const QString& text) override { Record("lbConexao", text); }
  void SetCliente(const QString& text) override { Record("lbCliente", text); }
  void SetStatus(const QString& text) override { Record("lbStatus", text); }
  void SetPercentual(const QString& text) override { Record("lbPercentualFile", text); }
  void ShowPercentual(bool shown) override {
    Record("lbPercentualFile.visible", shown ? "yes" : "no");
  }
  void SetConferencia(const QString& text) override { Record("lbConferencia", text); }
  void SetSyncEnabled(bool enabled) override {
    Record("btSincronizar", enabled ? "enabled" : "disabled");
  }
  void SetProgressMaximum(std::int64_t maximum) override {
    Record("ProgressBar.max", QString::number(maximum));
  }
  void SetProgressPosition(std::int64_t position) override {
    Record("ProgressBar", QString::number(position));
  }
  void SelectTab(app::Tab tab) override {
    Record("PageControl1", QString::number(static_cast<int>(tab)));
  }
  void Minimize() override { Record("window", "minimized"); }
  void SetTrayHint(const QString& hint) override { Record("backlog", hint); }
  void ProcessEvents() override {}
  void ProgramEnding() override { Record("program", "ending"); }

 private:
  void Record(const QString& surface, const QString& text) { lines_ << surface + '\t' + text; }

  QStringList lines_;
  QString skin_ = kSkinInfo;
};

}  // namespace syncora::test
