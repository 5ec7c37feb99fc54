#ifndef GATEWAY_PGROWREADER_H
#define GATEWAY_PGROWREADER_H

#include "keptstatements.h"
#include "rowreader.h"

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QVector>

struct pg_conn;
struct pg_result;

// Reads PostgreSQL rows on the driver's own connection with libpq, one row at a time as the server
// sends them, so that no result is ever held whole. Each value is written as the SQL layer's text
// of it, except where that text loses the value: a NULL is "" for every type, a numeric keeps all
// its digits, a float's negative zero is "-0", and a timetz and a date or timestamp the SQL layer
// cannot hold keep the server's text. A text of several statements answers with the rows of the
// last one, or fails when any of them fails. Statements with parameters are prepared once and kept
// for statements that come again. Uses the session's connection handle, which it does not own.
class PgRowReader : public RowReader
{
public:
    explicit PgRowReader(const QSqlDatabase &database);

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;
    void connectionOpened() override;
    void connectionClosing() override;
    // With it on, a text without parameters is sent as one statement too (the server refuses
    // several), as a text with parameters always is.
    void setOneStatement(bool on) { m_oneStatement = on; }

private:
    // How a column's server text becomes the answer's text.
    enum class Kind : quint8;
    struct Reading;

    Status readResults(const QString &sql, AnswerWriter &writer, Reading &reading);
    void startResult(pg_result *result, const QString &sql, AnswerWriter &writer, Reading &reading);
    void writeRows(pg_result *result, AnswerWriter &writer, Reading &reading) const;
    // The SQL layer's error for a failure, built the way its driver builds it.
    QSqlError error(const char *what, pg_result *result) const;
    Status failure(const QSqlError &error);
    bool connectionBroken(const QString &code);
    void discardResults();

    Status prepare(const QString &sql, QByteArray *name);
    void forgetStatement(const QByteArray &name);
    // Type names of the server, by oid.
    void loadTypeNames(const QVector<unsigned int> &oids);
    QString typeName(unsigned int oid);

    const QSqlDatabase &m_database;
    pg_conn *m_connection = nullptr;
    bool m_oneStatement = false;
    // Their names; they go with the connection.
    KeptStatements<QByteArray> m_statements;
    quint64 m_statementNumber = 0;
    QHash<unsigned int, QString> m_typeNames;
    // Oids met in a result whose names were not known yet: looked up once the statement is over.
    QVector<unsigned int> m_unknownTypes;
};

#endif // GATEWAY_PGROWREADER_H
