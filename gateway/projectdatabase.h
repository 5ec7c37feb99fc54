#ifndef GATEWAY_PROJECTDATABASE_H
#define GATEWAY_PROJECTDATABASE_H

#include "connectionhandle.h"
#include "logindata.h"

#include <QJsonArray>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <memory>

class AnswerWriter;
class QSqlError;
class RowReader;

// One database session: a named connection of the SQL layer through the driver that the first
// login's driver type selects. It applies login data, opens the connection and prepares the
// session, and runs SQL statements unchanged (running clients' SQL is its purpose); the rows are
// read by the row reader for its kind of database, chosen with the driver. Owned by its parent
// (the listener).
class ProjectDatabase : public QObject
{
    Q_OBJECT

public:
    // How a statement went, for callers that must tell a failure from an empty result.
    enum QueryStatus {
        QuerySucceeded,
        QueryFailed, // the statement did not execute
        NoConnection, // the connection is closed and could not be reopened
        ConnectionLost, // the statement failed because the link to the server broke
        QueryTimedOut, // the statement ran past the statement timeout and was stopped
        AnswerNotStored, // the answer could not be stored (the disk is full)
    };

    ProjectDatabase(int dbType, const QString &name, QObject *parent);
    ~ProjectDatabase() override;

    void setLoginData(LoginData loginData);
    bool connectDataBase();
    QString lastErrorText() const;
    QString utcOffsetText() const;

    // The text with the login's password blanked out, for the log: drivers' errors may echo
    // connection settings.
    QString withoutPassword(const QString &text) const;

    // The longest a statement may run, in seconds; 0 (the default) is no limit. SQLite keeps it per
    // statement; a PostgreSQL session gets it at every open; Oracle has none.
    void setStatementTimeout(int seconds);

    // The driver type this session was created for; its driver never changes.
    int driverType() const { return dbType; }

    // Runs the statement, writing its rows through the writer, which the caller has begun; the
    // writer is finished when the statement succeeded, and has failed on any other outcome.
    QueryStatus queryRows(const QString &sql, AnswerWriter &writer);
    // The same, with the values bound in order to the statement's placeholders.
    QueryStatus queryRows(const QString &sql, const QVariantList &params, AnswerWriter &writer);
    // Whether the session answers a trivial statement, opening the connection if it is closed.
    // When it does not, the connection is closed as for a lost link. Logs nothing.
    bool isHealthy();
    // The database's own code of the last statement's failure (see RowReader::lastErrorCode()).
    QString lastErrorCode() const;

    // For a connection of a pool: the connection opens at its first statement and then runs the
    // session's set-up statements, without the login's log lines.
    void openAtFirstStatement();
    // The connection's handle: whether it is in a transaction, and how another thread stops its
    // statement. A statement cancelled through it logs nothing.
    ConnectionHandle &connectionHandle() { return handle; }
    // Rolls back the transaction the connection is in, logging nothing.
    void rollBack();

    static int instanceCount;
    static int openConnectionCount;

signals:
    void finished();
    void queryCompleted(ProjectDatabase *database);
    void responseForQuery(qlonglong transno, QJsonArray retArray);

public slots:
    void disconnectDataBase();
    void queryCustomCommand(qlonglong transno, QString sql);
    QJsonArray queryCustomCommand(QString sql);

private:
    Q_DISABLE_COPY(ProjectDatabase)

    // Opening and closing go through these, so that the row reader lets go of what it holds on
    // the connection first.
    bool open();
    void close();
    bool ensureOpen();
    // Begins the read-only transaction a read-only session's statement runs in; false when it
    // could not (the statement must not run then).
    bool beginReadOnly();
    QueryStatus rowsOf(const QString &sql, QJsonArray &rows);
    void logStatementError(const QSqlError &error, const QString &sql) const;
    // The log lines of an answer that could not be stored: the writer's reason, then the SQL.
    static void logAnswerNotStored(const AnswerWriter &writer, const QString &sql);
    void setUpSession();
    void applyStatementTimeout();

    QSqlDatabase database;
    LoginData loginData;
    int dbType;
    // Reads rows on `database`, which it refers to.
    std::unique_ptr<RowReader> reader;
    // The link to the server broke: the next open prepares the session again.
    bool setupPending = false;
    int statementTimeout = 0;
    ConnectionHandle handle;
};

#endif // GATEWAY_PROJECTDATABASE_H
