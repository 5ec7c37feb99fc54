/*
 * Turns a login's parameters into the JSON object of a login message and back again. Both
 * directions spell the keys out, so a key changed in one has to change in the other. Reading
 * passes each value through a helper that checks its type, so a bad field stops nothing and the
 * caller gets no sign of it.
 */
#include "logindata.h"

#include <QJsonObject>
#include <QJsonValue>

#include <climits>
#include <cmath>

namespace {

QString textOf(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// A JSON number that is a whole number within int's range; anything else reads as 0, digits in a
// string included.
int wholeNumberOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 5432.0 passes and 5432.5 reads as 0. The range test has to come before the cast, which is
    // undefined for a double that int cannot hold.
    if (std::floor(number) != number || number < INT_MIN || number > INT_MAX)
        return 0;
    return static_cast<int>(number);
}

} // namespace

void LoginData::write(QJsonObject &json) const
{
    json[QStringLiteral("MessageType")] = QStringLiteral("Login");
    json[QStringLiteral("serverAdr")] = serverAdr;
    json[QStringLiteral("serverPort")] = serverPort;
    json[QStringLiteral("tnsName")] = tnsName;
    json[QStringLiteral("dbName")] = dbName;
    json[QStringLiteral("dbUserName")] = dbUserName;
    json[QStringLiteral("dbPassword")] = dbPassword; // the message format carries it in clear
    json[QStringLiteral("dbType")] = dbType;
}

void LoginData::read(const QJsonObject &json)
{
    serverAdr = textOf(json.value(QLatin1String("serverAdr")));
    serverPort = wholeNumberOf(json.value(QLatin1String("serverPort")));
    tnsName = textOf(json.value(QLatin1String("tnsName")));
    dbName = textOf(json.value(QLatin1String("dbName")));
    dbUserName = textOf(json.value(QLatin1String("dbUserName")));
    dbPassword = textOf(json.value(QLatin1String("dbPassword")));
    dbType = wholeNumberOf(json.value(QLatin1String("dbType")));
}
