#include "projectdatabase.h"

#include "answerwriter.h"
#include "pgrowreader.h"
#include "sessiontext.h"
#include "sqliterowreader.h"
#include "sqlrowreader.h"

#include <QDateTime>
#include <QDebug>
#include <QMutex>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

int ProjectDatabase::instanceCount = 0;
int ProjectDatabase::openConnectionCount = 0;

namespace {

// Sessions are made and log in on their connections' own threads.
QMutex countMutex;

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

} // namespace

ProjectDatabase::ProjectDatabase(int dbType, const QString &name, QObject *parent)
    : QObject(parent)
    , dbType(dbType)
{
    QMutexLocker counting(&countMutex);
    const int instance = ++instanceCount;
    counting.unlock();
    if (dbType == LoginData::SQLite)
        reader = std::make_unique<SqliteRowReader>(database);
    else if (dbType == LoginData::PostgreSQL)
        reader = std::make_unique<PgRowReader>(database);
    else
        reader = std::make_unique<SqlRowReader>(database);
    const QString driver = driverName(dbType);
    if (driver.isEmpty())
        return;
    const QString connectionName = name + QStringLiteral("project_db%1").arg(instance);
    database = QSqlDatabase::addDatabase(driver, connectionName);
}

ProjectDatabase::~ProjectDatabase()
{
    // Drop the handle before removing the named connection, so that it goes without a warning
    // about a connection still in use.
    const QString name = database.connectionName();
    if (database.isOpen())
        close();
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
    if (data.dbType == LoginData::SQLite && data.readOnly)
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (data.dbType == LoginData::PostgreSQL)
        static_cast<PgRowReader &>(*reader).setOneStatement(data.readOnly);
    loginData = data;
}

void ProjectDatabase::setStatementTimeout(int seconds)
{
    statementTimeout = seconds;
    reader->setStatementTimeout(seconds);
    if (database.isOpen())
        applyStatementTimeout();
}

bool ProjectDatabase::open()
{
    handle.detach();
    reader->connectionClosing();
    if (!database.open())
        return false;
    reader->connectionOpened();
    handle.attach(database);
    applyStatementTimeout();
    return true;
}

void ProjectDatabase::applyStatementTimeout()
{
    // A new server connection starts without the setting, so every open sets it again.
    if (statementTimeout > 0 && dbType == LoginData::PostgreSQL) {
        queryCustomCommand(
                QStringLiteral("SET statement_timeout = %1").arg(qint64(statementTimeout) * 1000));
    }
}

void ProjectDatabase::close()
{
    handle.detach();
    reader->connectionClosing();
    database.close();
}

bool ProjectDatabase::connectDataBase()
{
    setupPending = false;
    if (!open()) {
        qDebug().noquote() << withoutPassword(SessionText::errorText(database.lastError()));
        qDebug() << "Db login failed for user" << database.userName();
        return false;
    }

    {
        const QMutexLocker counting(&countMutex);
        ++openConnectionCount;
        qDebug() << QStringLiteral(" DB Con Count: ") << openConnectionCount;
    }
    if (statementTimeout > 0 && dbType == LoginData::Oracle)
        qDebug("Statement timeout not supported on Oracle: statements run without a limit.");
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
    // Positive east of UTC, with any daylight-saving shift in force now.
    const qint64 offset = local.secsTo(asUtc);
    return SessionText::utcOffset(offset,
            loginData.dbType == LoginData::Oracle ? SessionText::Dialect::Oracle
                                                  : SessionText::Dialect::PostgreSQL);
}

QString ProjectDatabase::withoutPassword(const QString &text) const
{
    return SessionText::withoutSecret(text, database.password());
}

bool ProjectDatabase::ensureOpen()
{
    if (database.isOpen())
        return true;
    if (!open())
        return false;
    // The link broke earlier: the new one needs the session prepared again.
    if (setupPending) {
        setupPending = false;
        setUpSession();
    }
    return true;
}

void ProjectDatabase::logAnswerNotStored(const AnswerWriter &writer, const QString &sql)
{
    qDebug().noquote() << "Answer not stored:" << writer.errorString();
    qDebug() << sql;
}

void ProjectDatabase::logStatementError(const QSqlError &error, const QString &sql) const
{
    // A statement's error holds no connection settings: nothing in it is the password's.
    qDebug().noquote() << "Error with the sql: " << SessionText::errorText(error);
    qDebug() << sql;
}

ProjectDatabase::QueryStatus ProjectDatabase::queryRows(const QString &sql, AnswerWriter &writer)
{
    return queryRows(sql, QVariantList(), writer);
}

bool ProjectDatabase::isHealthy()
{
    if (!ensureOpen())
        return false;
    const QString probe = dbType == LoginData::Oracle ? QStringLiteral("SELECT 1 FROM DUAL")
                                                      : QStringLiteral("SELECT 1");
    if (QSqlQuery(database).exec(probe))
        return true;
    close();
    setupPending = true;
    return false;
}

QString ProjectDatabase::lastErrorCode() const
{
    return reader->lastErrorCode();
}

void ProjectDatabase::openAtFirstStatement()
{
    setupPending = true;
}

bool ProjectDatabase::beginReadOnly()
{
    // The drivers begin a transaction (PostgreSQL's sends BEGIN, Oracle's stops committing
    // every statement), which must be read-only before its first statement.
    if (!database.transaction())
        return false;
    QSqlQuery setting(database);
    if (setting.exec(QStringLiteral("SET TRANSACTION READ ONLY")))
        return true;
    database.rollback();
    return false;
}

void ProjectDatabase::rollBack()
{
    QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
}

ProjectDatabase::QueryStatus ProjectDatabase::queryRows(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    if (!ensureOpen()) {
        writer.fail();
        return NoConnection;
    }
    // A statement of nothing but blanks runs nothing and finds no rows; the SQL layer would
    // take it for an error.
    const bool blank = std::all_of(sql.begin(), sql.end(), [](QChar c) { return c.isSpace(); });
    // A read-only session's statement runs inside a read-only transaction, which is then rolled
    // back: one statement (see PgRowReader::setOneStatement()) can end it but not run anything
    // after. SQLite's connection is itself read-only.
    const bool readOnlyTransaction = loginData.readOnly && dbType != LoginData::SQLite && !blank;
    if (readOnlyTransaction && !beginReadOnly()) {
        // The statement does not run outside the read-only transaction.
        writer.fail();
        logStatementError(database.lastError(), sql);
        return QueryFailed;
    }
    const RowReader::Status status =
            blank ? RowReader::Succeeded : reader->run(sql, params, writer);
    // Not when the statement has ended it itself (PostgreSQL would warn), nor on a lost link.
    if (readOnlyTransaction && status != RowReader::ConnectionLost
            && (dbType == LoginData::Oracle || handle.inTransaction()))
        database.rollback();
    // The head of an answer without rows is written as it finishes, and may be what does not
    // fit.
    if (status == RowReader::Succeeded)
        writer.finish();
    if (status == RowReader::StorageFailed || (status == RowReader::Succeeded && writer.failed())) {
        if (writer.timedOut()) {
            qDebug() << "Statement timed out while its answer was written:" << sql;
            writer.fail();
            return QueryTimedOut;
        }
        logAnswerNotStored(writer, sql);
        writer.fail();
        return AnswerNotStored;
    }
    if (status == RowReader::Succeeded)
        return QuerySucceeded;
    writer.fail();
    if (!handle.runningWorkCancelled())
        logStatementError(reader->lastError(), sql);
    if (status == RowReader::Failed)
        return QueryFailed;
    if (status == RowReader::TimedOut)
        return QueryTimedOut;
    // Close what is left of the link; the next statement opens a new one. The failed statement
    // is not retried: it may have run before the link broke.
    close();
    setupPending = true;
    return ConnectionLost;
}

ProjectDatabase::QueryStatus ProjectDatabase::rowsOf(const QString &sql, QJsonArray &rows)
{
    AnswerWriter writer;
    writer.begin(sql);
    const QueryStatus status = queryRows(sql, writer);
    if (status == QuerySucceeded)
        rows = writer.takeRows();
    return status;
}

QJsonArray ProjectDatabase::queryCustomCommand(QString sql)
{
    QJsonArray rows;
    rowsOf(sql, rows);
    return rows;
}

void ProjectDatabase::queryCustomCommand(qlonglong transno, QString sql)
{
    QJsonArray rows;
    if (rowsOf(sql, rows) != NoConnection)
        emit responseForQuery(transno, rows);
}

void ProjectDatabase::disconnectDataBase()
{
    // Dropping the handle first lets the connection go without a warning; the session is
    // unusable afterwards, as every open through an empty handle fails.
    const QString name = database.connectionName();
    close();
    database = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
    const QMutexLocker counting(&countMutex);
    --openConnectionCount;
    qDebug() << QStringLiteral(" DB Con Count: ") << openConnectionCount;
}
