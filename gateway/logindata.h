#ifndef GATEWAY_LOGINDATA_H
#define GATEWAY_LOGINDATA_H

#include "jsonmessagecontent.h"

#include <QString>

// The parameters of a database login, as the login message carries them. A value type.
class LoginData : public JsonMessageContent
{
public:
    // dbType values.
    enum DriverType { SQLite = 0, PostgreSQL = 1, Oracle = 2 };

    void write(QJsonObject &json) const override;
    // Overwrites every field of the message (not readOnly): a missing key or a value of the
    // wrong type gives "" or 0.
    void read(const QJsonObject &json) override;

    QString serverAdr;
    int serverPort = 5432;
    QString tnsName;
    QString dbName;
    QString dbUserName;
    QString dbPassword;
    int dbType = SQLite;
    // Not part of the message: the sessions may not change the database (a connection opened
    // read-only, or every statement inside a read-only transaction it cannot leave).
    bool readOnly = false;
};

#endif // GATEWAY_LOGINDATA_H
