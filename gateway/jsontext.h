#ifndef GATEWAY_JSONTEXT_H
#define GATEWAY_JSONTEXT_H

#include <QByteArray>
#include <QString>

// Writes JSON text directly, byte for byte as QJsonDocument's compact writer would, so that large
// results need no JSON object tree in between.
namespace JsonText {

// Appends the text as a quoted JSON string: UTF-8, with the writer's escapes (\" \\ \b \f \n \r
// \t, \u00xx for other control characters, \uxxxx for a lone surrogate).
void appendString(QByteArray &out, const QString &text);

} // namespace JsonText

#endif // GATEWAY_JSONTEXT_H
