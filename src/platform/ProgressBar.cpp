#include "platform/ProgressBar.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

#include "platform/Echo.h"

namespace syncora {
namespace {
const QColor kTrough(0xAF, 0xD2, 0xFF);
const QColor kTroughBorder(0xC0, 0xC0, 0xC0);  // silver
const QColor kFillTop(0xCC, 0xFF, 0xCC);
const QColor kFillBottom(0x00, 0xFF, 0x00);  // lime
const QColor kFillBorder(0xAD, 0xD1, 0xFF);
}  // namespace

SmoothProgressBar::SmoothProgressBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ProgressBar"));
}

void SmoothProgressBar::SetMaximum(qint64 maximum) {
  if (maximum == maximum_) return;
  maximum_ = maximum;
  Echo();
  update();
}

void SmoothProgressBar::SetPosition(qint64 position) {
  if (position == position_) return;
  position_ = position;
  Echo();
  update();
}

double SmoothProgressBar::Fraction() const {
  if (maximum_ <= 0) return 0.0;
  const qint64 clamped = std::clamp<qint64>(position_, 0, maximum_);
  return static_cast<double>(clamped) / static_cast<double>(maximum_);
}

QString SmoothProgressBar::DisplayText() const {
  return QString::asprintf("%.0f%%", Fraction() * 100.0);
}

QSize SmoothProgressBar::sizeHint() const { return QSize(427, 17); }

void SmoothProgressBar::Echo() const {
  EchoSurface(objectName(), QStringLiteral("%1/%2").arg(position_).arg(maximum_));
}

void SmoothProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect outer = rect().adjusted(0, 0, -1, -1);
  p.setPen(kTroughBorder);
  p.setBrush(kTrough);
  p.drawRect(outer);

  const QRect inner = outer.adjusted(1, 1, 0, 0);
  const int fillWidth = static_cast<int>(inner.width() * Fraction() + 0.5);
  if (fillWidth > 0) {
    const QRect fill(inner.left(), inner.top(), fillWidth, inner.height());
    QLinearGradient gradient(fill.topLeft(), fill.bottomLeft());
    gradient.setColorAt(0.0, kFillTop);
    gradient.setColorAt(1.0, kFillBottom);
    p.setPen(kFillBorder);
    p.setBrush(gradient);
    p.drawRect(fill.adjusted(0, 0, -1, -1));
  }

  p.setPen(Qt::black);
  p.drawText(rect(), Qt::AlignCenter, DisplayText());
}

}  // namespace syncora
