#include "sqliterowreader.h"

#include "answerwriter.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <memory>

namespace {

// How many prepared statements are kept for statements that come again.
const int KeptStatements = 16;

} // namespace

SqliteRowReader::SqliteRowReader(const QSqlDatabase &database)
    : m_sqlLayer(database)
{
}

SqliteRowReader::~SqliteRowReader()
{
    dropStatements();
}

void SqliteRowReader::connectionOpened()
{
    dropStatements();
    m_connection = nullptr;
    const QSqlDatabase &database = m_sqlLayer.database();
    const QVariant handle = database.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") == 0)
        m_connection = *static_cast<sqlite3 *const *>(handle.data());
}

void SqliteRowReader::connectionClosing()
{
    // The library refuses to close a connection that still has statements.
    dropStatements();
    m_connection = nullptr;
}

void SqliteRowReader::dropStatements()
{
    for (const KeptStatement &kept : qAsConst(m_statements))
        sqlite3_finalize(kept.statement);
    m_statements.clear();
}

sqlite3_stmt *SqliteRowReader::takeStatement(const QString &sql)
{
    for (int i = m_statements.size() - 1; i >= 0; --i) {
        if (m_statements.at(i).sql == sql)
            return m_statements.takeAt(i).statement;
    }
    // Preparing runs nothing.
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    const int result = sqlite3_prepare16_v2(m_connection, sql.utf16(),
            (sql.size() + 1) * static_cast<int>(sizeof(ushort)), &prepared, &tail);
    if (result != SQLITE_OK || !prepared) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    const QChar *const end = sql.constData() + sql.size();
    const auto *rest = static_cast<const QChar *>(tail);
    if (rest && rest < end && !std::all_of(rest, end, [](QChar c) { return c.isSpace(); })) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    return prepared;
}

void SqliteRowReader::keepStatement(const QString &sql, sqlite3_stmt *statement)
{
    m_statements.append({ sql, statement });
    if (m_statements.size() > KeptStatements)
        sqlite3_finalize(m_statements.takeFirst().statement);
}

RowReader::Status SqliteRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    sqlite3_stmt *const prepared = m_connection && params.isEmpty() ? takeStatement(sql) : nullptr;
    if (!prepared) {
        const Status status = m_sqlLayer.run(sql, params, writer);
        if (status != Succeeded)
            failed(m_sqlLayer.lastError(), status);
        return status;
    }
    // However the rows end, the statement is reset and kept for the next time its text comes.
    const auto keep = [this, &sql](sqlite3_stmt *statement) {
        sqlite3_reset(statement);
        keepStatement(sql, statement);
    };
    const std::unique_ptr<sqlite3_stmt, decltype(keep)> statement(prepared, keep);

    // Each value as the SQL layer's text of it: whole numbers as digits, NULL as "", reals and
    // blobs through QVariant, text as it is (through UTF-16 when it is not well-formed UTF-8).
    int result;
    // The columns are read once the first step has run: a kept statement is prepared again by
    // that step when the schema changed, and may then have other columns.
    int columns = -1;
    while ((result = sqlite3_step(prepared)) == SQLITE_ROW) {
        if (columns < 0) {
            columns = sqlite3_column_count(prepared);
            writer.setColumnCount(columns);
        }
        if (columns == 0)
            continue;
        writer.beginRow();
        for (int k = 0; k < columns; ++k) {
            const int column = writer.columnAt(k);
            switch (sqlite3_column_type(prepared, column)) {
            case SQLITE_INTEGER:
                writer.addInteger(sqlite3_column_int64(prepared, column));
                break;
            case SQLITE_NULL:
                writer.addNull();
                break;
            case SQLITE_FLOAT:
                writer.addText(QVariant(sqlite3_column_double(prepared, column)).toString());
                break;
            case SQLITE_BLOB: {
                const auto *bytes =
                        static_cast<const char *>(sqlite3_column_blob(prepared, column));
                const int size = sqlite3_column_bytes(prepared, column);
                writer.addText(QVariant(QByteArray(bytes, size)).toString());
                break;
            }
            default: {
                const auto *text =
                        reinterpret_cast<const char *>(sqlite3_column_text(prepared, column));
                const int size = sqlite3_column_bytes(prepared, column);
                if (!writer.addUtf8(text, size)) {
                    const auto *units =
                            static_cast<const QChar *>(sqlite3_column_text16(prepared, column));
                    const int length = sqlite3_column_bytes16(prepared, column) / 2;
                    writer.addText(QString::fromRawData(units, length));
                }
            }
            }
        }
        writer.endRow();
    }
    if (result == SQLITE_DONE)
        return Succeeded;
    return failed(QSqlError(QStringLiteral("Unable to fetch row"),
                          QString::fromUtf8(sqlite3_errmsg(m_connection)),
                          QSqlError::ConnectionError, QString::number(result)),
            Failed);
}
