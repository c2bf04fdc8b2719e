#pragma once
// The progress bar of the synchronisation tab: a light blue trough with a
// silver border, a vertical green gradient fill and the value as "%.0f%%".
// Minimum 0, maximum 100 at load, step 1. Positions outside 0..maximum are
// kept as given and only clamped when drawn.

#include <QWidget>

namespace syncora {

class SmoothProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit SmoothProgressBar(QWidget* parent = nullptr);

  // Each change echoes "ProgressBar\t<position>/<maximum>".
  void SetMaximum(qint64 maximum);
  void SetPosition(qint64 position);
  qint64 Maximum() const { return maximum_; }
  qint64 Position() const { return position_; }
  qint64 Minimum() const { return 0; }
  qint64 Step() const { return 1; }

  // The filled share, 0..1, as drawn (0 when the maximum is not above 0).
  double Fraction() const;
  // The text drawn on the bar, e.g. "42%".
  QString DisplayText() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Echo() const;

  qint64 maximum_ = 100;
  qint64 position_ = 0;
};

}  // namespace syncora
