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
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

int ProjectDatabase::instanceCount = 0;
int ProjectDatabase::openConnectionCount = 0;

namespace {

// Whether the characters from `begin` to `end` are all blanks; nothing is copied.
bool isBlank(const QChar *begin, const QChar *end)
{
    return std::all_of(begin, end, [](QChar c) { return c.isSpace(); });
}

bool isBlank(const QString &text)
{
    return isBlank(text.constData(), text.constData() + text.size());
}

QString driverName(int dbType)
{
    switch (dbType) {
    case LoginData::SQLite:
        return QStringLiteral("QSQLITE");
    case LoginData::PostgreSQL:
        return QStringLiteral("QPSQL");
    case LoginData::Oracle:
        return QStringLiteral("QOCI");
    default:
        return QString();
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
    dropStatements();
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
    dropStatements();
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

bool ProjectDatabase::ensureOpen()
{
    if (database.isOpen())
        return true;
    dropStatements();
    if (!database.open())
        return false;
    // The link broke earlier: the new one needs the session prepared again.
    if (m_setupPending) {
        m_setupPending = false;
        setUpSession();
    }
    return true;
}

void ProjectDatabase::logStatementError(const QSqlError &error, const QString &sql) const
{
    QString text;
    QDebug(&text) << error;
    qDebug().noquote() << "Error with the sql: " << withoutPassword(text);
    qDebug() << sql;
}

ProjectDatabase::QueryStatus ProjectDatabase::failed(QSqlQuery &query, const QString &sql)
{
    logStatementError(query.lastError(), sql);
    if (!connectionBroken(query.lastError()))
        return QueryFailed;

    // Close what is left of the link; the next statement opens a new one. The failed statement
    // is not retried: it may have run before the link broke.
    query = QSqlQuery();
    dropStatements();
    database.close();
    m_setupPending = true;
    return ConnectionLost;
}

ProjectDatabase::QueryStatus ProjectDatabase::execute(QSqlQuery &query, const QString &sql)
{
    if (!ensureOpen())
        return NoConnection;
    // A statement of nothing but blanks runs nothing and finds no rows; the SQL layer would
    // take it for an error.
    if (isBlank(sql))
        return QuerySucceeded;
    query = QSqlQuery(database);
    query.setForwardOnly(true);
    if (query.exec(sql))
        return QuerySucceeded;
    return failed(query, sql);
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
    case QuerySucceeded:
        emit responseForQuery(transno, rowsOf(query));
        break;
    case NoConnection:
        break;
    case QueryFailed:
    case ConnectionLost:
        emit responseForQuery(transno, QJsonArray());
        break;
    }
}

namespace {

// How many prepared SQLite statements a session keeps for statements that come again.
const int KeptStatements = 16;

// The object keys of a row in the JSON writer's order, each with what goes before it.
QVector<QByteArray> rowKeys(const QVector<int> &order)
{
    QVector<QByteArray> keys(order.size());
    for (int k = 0; k < order.size(); ++k)
        keys[k] = (k ? ",\"" : "\"") + QByteArray::number(order[k]) + "\":";
    return keys;
}

} // namespace

ProjectDatabase::QueryStatus ProjectDatabase::queryRowsJson(const QString &sql, QByteArray &rows)
{
    QueryStatus status = QuerySucceeded;
    if (sqliteRowsJson(sql, rows, status))
        return status;

    QSqlQuery query;
    status = execute(query, sql);
    rows += '[';
    if (status == QuerySucceeded) {
        const int columns = query.record().count();
        const QVector<int> order = columnsInKeyOrder(columns);
        const QVector<QByteArray> keys = rowKeys(order);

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
        // A row that could not be fetched ends the rows early: that is a failure, not a
        // shorter result.
        if (query.isActive() && query.lastError().isValid())
            status = failed(query, sql);
    }
    rows += ']';
    return status;
}

sqlite3_stmt *ProjectDatabase::takeStatement(sqlite3 *connection, const QString &sql)
{
    for (int i = m_statements.size() - 1; i >= 0; --i) {
        if (m_statements.at(i).sql == sql)
            return m_statements.takeAt(i).statement;
    }
    // A statement the library refuses, or text after the first statement, goes through the SQL
    // layer, which reports it as it always does. Preparing runs nothing.
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    const int result = sqlite3_prepare16_v2(connection, sql.utf16(),
            (sql.size() + 1) * static_cast<int>(sizeof(ushort)), &prepared, &tail);
    if (result != SQLITE_OK || !prepared) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    const QChar *const end = sql.constData() + sql.size();
    const auto *rest = static_cast<const QChar *>(tail);
    if (rest && rest < end && !isBlank(rest, end)) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    return prepared;
}

void ProjectDatabase::keepStatement(const QString &sql, sqlite3_stmt *statement)
{
    m_statements.append({ sql, statement });
    if (m_statements.size() > KeptStatements)
        sqlite3_finalize(m_statements.takeFirst().statement);
}

void ProjectDatabase::dropStatements()
{
    // The library refuses to close a connection that still has statements.
    for (const KeptStatement &kept : qAsConst(m_statements))
        sqlite3_finalize(kept.statement);
    m_statements.clear();
}

bool ProjectDatabase::sqliteRowsJson(const QString &sql, QByteArray &rows, QueryStatus &status)
{
    if (m_driverType != LoginData::SQLite || isBlank(sql))
        return false;
    if (!ensureOpen()) {
        status = NoConnection;
        rows += "[]";
        return true;
    }
    const QVariant handle = database.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.data());
    if (!connection)
        return false;

    sqlite3_stmt *const prepared = takeStatement(connection, sql);
    if (!prepared)
        return false;
    // However the rows end, the statement is reset and kept for the next time its text comes.
    const auto keep = [this, &sql](sqlite3_stmt *statement) {
        sqlite3_reset(statement);
        keepStatement(sql, statement);
    };
    const std::unique_ptr<sqlite3_stmt, decltype(keep)> statement(prepared, keep);

    // Each value as the SQL layer's text of it: whole numbers as digits, NULL as "", reals and
    // blobs through QVariant, text as it is (through UTF-16 when it is not well-formed UTF-8).
    // A row is measured first and written in one piece.
    struct Cell
    {
        int type;
        qlonglong integer;
        const char *text;
        int size;
        QString other;
    };
    QVector<Cell> cells;
    QVector<int> order;
    QVector<QByteArray> keys;
    int keyBytes = 0;

    rows += '[';
    bool firstRow = true;
    int result;
    // The columns are read once the first step has run: a kept statement is prepared again by
    // that step when the schema changed, and may then have other columns.
    int columns = -1;
    while ((result = sqlite3_step(prepared)) == SQLITE_ROW) {
        if (columns < 0) {
            columns = sqlite3_column_count(prepared);
            order = columnsInKeyOrder(columns);
            keys = rowKeys(order);
            for (const QByteArray &key : qAsConst(keys))
                keyBytes += key.size();
            cells.resize(columns);
        }
        if (columns == 0)
            continue;
        int room = keyBytes + 3; // the braces and the comma before the row
        for (int k = 0; k < columns; ++k) {
            Cell &cell = cells[k];
            const int column = order[k];
            cell.type = sqlite3_column_type(prepared, column);
            switch (cell.type) {
            case SQLITE_INTEGER:
                cell.integer = sqlite3_column_int64(prepared, column);
                room += JsonText::MaxIntegerBytes;
                break;
            case SQLITE_NULL:
                room += 2;
                break;
            case SQLITE_FLOAT:
                cell.other = QVariant(sqlite3_column_double(prepared, column)).toString();
                room += JsonText::maxStringBytes(cell.other.size());
                break;
            case SQLITE_BLOB: {
                const auto *bytes =
                        static_cast<const char *>(sqlite3_column_blob(prepared, column));
                const int size = sqlite3_column_bytes(prepared, column);
                cell.other = QVariant(QByteArray(bytes, size)).toString();
                room += JsonText::maxStringBytes(cell.other.size());
                break;
            }
            default:
                cell.text = reinterpret_cast<const char *>(sqlite3_column_text(prepared, column));
                cell.size = sqlite3_column_bytes(prepared, column);
                // Its UTF-16 form, if needed, has no more units than the text has bytes.
                room += JsonText::maxStringBytes(cell.size);
            }
        }

        const int start = rows.size();
        rows.resize(start + room);
        char *cursor = rows.data() + start;
        if (!firstRow)
            *cursor++ = ',';
        firstRow = false;
        *cursor++ = '{';
        for (int k = 0; k < columns; ++k) {
            const QByteArray &key = keys[k];
            memcpy(cursor, key.constData(), static_cast<size_t>(key.size()));
            cursor += key.size();
            Cell &cell = cells[k];
            switch (cell.type) {
            case SQLITE_INTEGER:
                cursor = JsonText::writeInteger(cursor, cell.integer);
                break;
            case SQLITE_NULL:
                *cursor++ = '"';
                *cursor++ = '"';
                break;
            case SQLITE_FLOAT:
            case SQLITE_BLOB:
                cursor = JsonText::writeString(cursor, cell.other);
                cell.other.clear();
                break;
            default:
                if (char *end = JsonText::writeUtf8(cursor, cell.text, cell.size)) {
                    cursor = end;
                } else {
                    const auto *units =
                            static_cast<const QChar *>(sqlite3_column_text16(prepared, order[k]));
                    const int length = sqlite3_column_bytes16(prepared, order[k]) / 2;
                    cursor = JsonText::writeString(cursor, QString::fromRawData(units, length));
                }
            }
        }
        *cursor++ = '}';
        rows.resize(static_cast<int>(cursor - rows.data()));
    }
    rows += ']';
    if (result == SQLITE_DONE) {
        status = QuerySucceeded;
        return true;
    }
    const QSqlError error(QStringLiteral("Unable to fetch row"),
            QString::fromUtf8(sqlite3_errmsg(connection)), QSqlError::ConnectionError,
            QString::number(result));
    logStatementError(error, sql);
    status = QueryFailed;
    return true;
}

void ProjectDatabase::disconnectDataBase()
{
    // Dropping the handle first lets the connection go without a warning; the session is
    // unusable afterwards, as every open through an empty handle fails.
    dropStatements();
    const QString name = database.connectionName();
    database.close();
    database = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
    --openConnectionCount;
    qDebug() << QStringLiteral(" DB Con Count: ") << openConnectionCount;
}
