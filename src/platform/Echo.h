#pragma once
// The unattended surface lines. With nobody at the screen (SYNCORA_UNATTENDED)
// every change of a status surface is also written to standard output, one
// line each: the surface name, a tab, then the text. Backslash, tab, CR and LF
// inside a field are escaped as \\ \t \r \n, so one change is always one line
// and tabs only ever separate fields. Outside unattended mode nothing is
// written.

#include <QString>
#include <QStringList>

namespace syncora {

// One line "<surface>\t<escaped text>". Thread-safe; each line is flushed.
void EchoSurface(const QString& surface, const QString& text);

// One line "<surface>\t<field 1>\t<field 2>...", each field escaped on its own.
void EchoFields(const QString& surface, const QStringList& fields);

// The escaping used for every field.
QString EscapeEchoField(const QString& text);

}  // namespace syncora
