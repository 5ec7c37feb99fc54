#include "projectdatabase.h"

#include "jsontext.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QVector>

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

int ProjectDatabase::instanceCount = 0;
int ProjectDatabase::openConnectionCount = 0;

namespace {

QString driverName(int dbType)
{
    switch (dbType) {
    case LoginData::SQLite: return QStringLiteral("QSQLITE");
    case LoginData::PostgreSQL: return QStringLiteral("QPSQL");
    case LoginData::Oracle: return QStringLiteral("QOCI");
    default: return QString();
    }
}

// An Oracle schema name that can stand in a statement unquoted and change nothing else in it.
bool isPlainIdentifier(const QString &name)
{
    static const QRegularExpression identifier(
            QStringLiteral("\\A[A-Za-z][A-Za-z0-9_$#]{0,127}\\z"));
    return identifier.match(name).hasMatch();
}

// The JSON writer orders an object's keys as text: "0", "1", "10", "11", …, "2".
QVector<int> columnsInKeyOrder(int columns)
{
    QVector<int> order(columns);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [](int a, int b) { return QByteArray::number(a) < QByteArray::number(b); });
    return order;
}

} // namespace

ProjectDatabase::ProjectDatabase(int dbType, const QString &name, QObject *parent)
    : QObject(parent)
    , m_driverType(dbType)
{
    ++instanceCount;
    const QString driver = driverName(dbType);
    if (driver.isEmpty())
        return;
    const QString connectionName = name + QStringLiteral("project_db%1").arg(instanceCount);
    database = QSqlDatabase::addDatabase(driver, connectionName);
}

ProjectDatabase::~ProjectDatabase()
{
    // Drop the handle before removing the named connection, so that it goes without a warning
    // about a connection still in use.
    const QString name = database.connectionName();
    if (database.isOpen())
        database.close();
    database = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
}

void ProjectDatabase::setLoginData(LoginData data)
{
    if (data.dbType == LoginData::SQLite) {
        // A file path is used as given: file systems are case-sensitive.
        database.setDatabaseName(data.dbName);
        database.setUserName(data.dbUserName);
    } else if (data.dbType == LoginData::PostgreSQL) {
        database.setDatabaseName(data.dbName.toLower());
        database.setUserName(data.dbUserName);
    } else if (data.dbType == LoginData::Oracle) {
        database.setDatabaseName(data.tnsName);
        database.setUserName(data.dbName);
    }
    database.setPort(data.serverPort);
    database.setHostName(data.serverAdr);
    database.setPassword(data.dbPassword);
    loginData = data;
}

bool ProjectDatabase::connectDataBase()
{
    m_setupPending = false;
    if (!database.open()) {
        QString error;
        QDebug(&error) << database.lastError();
        qDebug().noquote() << withoutPassword(error);
        qDebug() << "Db login failed for user" << database.userName();
        return false;
    }

    ++openConnectionCount;
    qDebug() << QStringLiteral(" DB Con Count: ") << openConnectionCount;
    setUpSession();
    return true;
}

void ProjectDatabase::setUpSession()
{
    if (loginData.dbType == LoginData::Oracle) {
        if (isPlainIdentifier(loginData.dbName)) {
            queryCustomCommand(
                    QStringLiteral("ALTER SESSION SET CURRENT_SCHEMA = %1 ").arg(loginData.dbName));
        } else {
            qDebug() << "Schema name refused, not a plain identifier:" << loginData.dbName;
        }
        queryCustomCommand(
                QStringLiteral("ALTER SESSION SET TIME_ZONE = '%1' ").arg(utcOffsetText()));
    } else if (loginData.dbType == LoginData::PostgreSQL) {
        queryCustomCommand(QStringLiteral("SET TIMEZONE='%1' ").arg(utcOffsetText()));
    }
}

QString ProjectDatabase::lastErrorText() const
{
    return database.lastError().text();
}

QString ProjectDatabase::utcOffsetText() const
{
    const QDateTime local = QDateTime::currentDateTime();
    const QDateTime asUtc(local.date(), local.time(), Qt::UTC);
    const qint64 offset = local.secsTo(asUtc); // positive east of UTC
    const qint64 hours = offset / 3600;
    const qint64 minutes = (offset - hours * 3600) / 60;

    if (loginData.dbType == LoginData::Oracle) {
        // Hours and minutes share one sign: UTC-3:30 is -3:30.
        const QString sign = offset < 0 ? QStringLiteral("-") : QString();
        return sign + QStringLiteral("%1:%2").arg(std::abs(hours)).arg(std::abs(minutes));
    }
    if (minutes == 0)
        return QString::number(hours);
    // The server reads a decimal number of hours east of UTC: UTC+5:45 is 5.75.
    return QString::number(static_cast<double>(offset / 60) / 60.0, 'g', 8);
}

QString ProjectDatabase::withoutPassword(const QString &text) const
{
    const QString password = database.password();
    if (password.isEmpty())
        return text;
    QString redacted = text;
    return redacted.replace(password, QStringLiteral("****"));
}

bool ProjectDatabase::connectionBroken(const QSqlError &error) const
{
    if (!database.isOpen())
        return true;
    const QVariant handle = database.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return false;
    // A server that shuts down or loses the link reports it with a connection class code;
    // libpq may hand that error over before it has seen the socket close.
    const QString code = error.nativeErrorCode();
    if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P0")))
        return true;
    PGconn *connection = *static_cast<PGconn *const *>(handle.data());
    if (!connection)
        return false;
    // Reading what is pending finds a link the server has closed.
    PQconsumeInput(connection);
    return PQstatus(connection) == CONNECTION_BAD;
}

ProjectDatabase::QueryStatus ProjectDatabase::execute(QSqlQuery &query, const QString &sql)
{
    if (!database.isOpen()) {
        if (!database.open())
            return NoConnection;
        // The link broke earlier: the new one needs the session prepared again.
        if (m_setupPending) {
            m_setupPending = false;
            setUpSession();
        }
    }
    // A statement of nothing but blanks runs nothing and finds no rows; the SQL layer would
    // take it for an error.
    if (sql.trimmed().isEmpty())
        return QuerySucceeded;
    query = QSqlQuery(database);
    query.setForwardOnly(true);
    if (query.exec(sql))
        return QuerySucceeded;

    QString error;
    QDebug(&error) << query.lastError();
    qDebug().noquote() << "Error with the sql: " << withoutPassword(error);
    qDebug() << sql;
    if (!connectionBroken(query.lastError()))
        return QueryFailed;

    // Close what is left of the link; the next statement opens a new one. The failed statement
    // is not retried: it may have run before the link broke.
    query = QSqlQuery();
    database.close();
    m_setupPending = true;
    return ConnectionLost;
}

QJsonArray ProjectDatabase::rowsOf(QSqlQuery &query) const
{
    QJsonArray rows;
    const int columns = query.record().count();
    while (query.next()) {
        QJsonObject row;
        for (int i = 0; i < columns; ++i)
            row.insert(QString::number(i), query.value(i).toString());
        rows.append(row);
    }
    return rows;
}

QJsonArray ProjectDatabase::queryCustomCommand(QString sql)
{
    QSqlQuery query;
    if (execute(query, sql) != QuerySucceeded)
        return QJsonArray();
    return rowsOf(query);
}

void ProjectDatabase::queryCustomCommand(qlonglong transno, QString sql)
{
    QSqlQuery query;
    switch (execute(query, sql)) {
    case QuerySucceeded: emit responseForQuery(transno, rowsOf(query)); break;
    case NoConnection: break;
    case QueryFailed:
    case ConnectionLost: emit responseForQuery(transno, QJsonArray()); break;
    }
}

ProjectDatabase::QueryStatus ProjectDatabase::queryRowsJson(const QString &sql, QByteArray &rows)
{
    QSqlQuery query;
    const QueryStatus status = execute(query, sql);
    rows += '[';
    if (status == QuerySucceeded) {
        const int columns = query.record().count();
        const QVector<int> order = columnsInKeyOrder(columns);
        QVector<QByteArray> keys(columns);
        for (int k = 0; k < columns; ++k)
            keys[k] = (k ? ",\"" : "\"") + QByteArray::number(order[k]) + "\":";

        bool firstRow = true;
        while (query.next()) {
            if (!firstRow)
                rows += ',';
            firstRow = false;
            rows += '{';
            for (int k = 0; k < columns; ++k) {
                rows += keys[k];
                JsonText::appendValueText(rows, query.value(order[k]));
            }
            rows += '}';
        }
    }
    rows += ']';
    return status;
}

void ProjectDatabase::disconnectDataBase()
{
    // Dropping the handle first lets the connection go without a warning; the session is
    // unusable afterwards, as every open through an empty handle fails.
    const QString name = database.connectionName();
    database.close();
    database = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
    --openConnectionCount;
    qDebug() << QStringLiteral(" DB Con Count: ") << openConnectionCount;
}
