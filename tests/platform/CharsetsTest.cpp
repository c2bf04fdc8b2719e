// Windows-1252 by the agent's own table, on every system: the bytes where it
// differs from Latin-1 and the ones it leaves undefined.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include "platform/Charsets.h"

namespace syncora {
namespace {

struct Byte {
  unsigned char byte;
  char16_t text;
};

// 0x80..0x9F as Windows converts them (its own code page 1252); the five it
// leaves undefined keep their code points.
constexpr Byte kHighBytes[] = {
    {0x80, 0x20AC}, {0x81, 0x0081}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026},
    {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160}, {0x8B, 0x2039},
    {0x8C, 0x0152}, {0x8D, 0x008D}, {0x8E, 0x017D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x91, 0x2018},
    {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014},
    {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A}, {0x9C, 0x0153}, {0x9D, 0x009D},
    {0x9E, 0x017E}, {0x9F, 0x0178},
};

TEST(Charsets, Windows1252HighBytesDecodeByTheTable) {
  for (const Byte& b : kHighBytes) {
    SCOPED_TRACE(b.byte);
    const char byte = static_cast<char>(b.byte);
    EXPECT_EQ(DecodeWindows1252(QByteArrayView(&byte, 1)), QString(QChar(b.text)));
  }
}

TEST(Charsets, Windows1252ElsewhereIsLatin1) {
  QByteArray bytes;
  for (int b = 0; b < 256; ++b)
    if (b < 0x80 || b > 0x9F) bytes += static_cast<char>(b);
  EXPECT_EQ(DecodeWindows1252(bytes), QString::fromLatin1(bytes));
  EXPECT_EQ(DecodeWindows1252(QByteArrayView("P\xE3o \x80 5", 7)),
            QStringLiteral(u"P\u00E3o \u20AC 5"));
  EXPECT_TRUE(DecodeWindows1252(QByteArrayView()).isEmpty());
}

}  // namespace
}  // namespace syncora
