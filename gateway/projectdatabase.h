#ifndef GATEWAY_PROJECTDATABASE_H
#define GATEWAY_PROJECTDATABASE_H

#include "logindata.h"

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVector>

struct sqlite3;
struct sqlite3_stmt;

class QSqlQuery;

// One database session: a named connection of the SQL layer through the driver that the first
// login's driver type selects. It applies login data, opens the connection and prepares the
// session, runs SQL statements unchanged (running clients' SQL is its purpose) and turns their
// rows into JSON. Owned by its parent (the listener).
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

    // The driver type this session was created for; its driver never changes.
    int driverType() const { return m_driverType; }

    // Runs the statement and appends its rows to `rows` as a JSON array text, exactly as
    // QJsonDocument would write queryCustomCommand()'s array in compact form.
    QueryStatus queryRowsJson(const QString &sql, QByteArray &rows);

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

    bool ensureOpen();
    QueryStatus execute(QSqlQuery &query, const QString &sql);
    QueryStatus failed(QSqlQuery &query, const QString &sql);
    void logStatementError(const QSqlError &error, const QString &sql) const;
    // Runs a SQLite statement on the driver's handle, writing rows as they are read. Returns
    // false when the SQL layer must run it instead.
    bool sqliteRowsJson(const QString &sql, QByteArray &rows, QueryStatus &status);
    // SQLite statements prepared once and kept, most recently used last, for statements that
    // come again. Taking one prepares it when none is kept (null when the library refuses it or
    // text follows the statement); all are finalized before the connection closes or reopens.
    sqlite3_stmt *takeStatement(sqlite3 *connection, const QString &sql);
    void keepStatement(const QString &sql, sqlite3_stmt *statement);
    void dropStatements();
    void setUpSession();
    QJsonArray rowsOf(QSqlQuery &query) const;
    bool connectionBroken(const QSqlError &error) const;

    QSqlDatabase database;
    LoginData loginData;
    int m_driverType;
    // The link to the server broke: the next open prepares the session again.
    bool m_setupPending = false;
    struct KeptStatement
    {
        QString sql;
        sqlite3_stmt *statement;
    };
    QVector<KeptStatement> m_statements;
};

#endif // GATEWAY_PROJECTDATABASE_H
