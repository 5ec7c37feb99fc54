#include "pgrowreader.h"

#include "answerwriter.h"
#include "driverhandle.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QVariant>

#include <libpq-fe.h>

#include <cstdlib>

namespace {

// Type oids of the server's built-in types, which never change.
enum : Oid {
    BoolOid = 16,
    ByteaOid = 17,
    RegprocOid = 24,
    XidOid = 28,
    CidOid = 29,
    Float4Oid = 700,
    Float8Oid = 701,
    DateOid = 1082,
    TimeOid = 1083,
    TimestampOid = 1114,
    TimestampTzOid = 1184,
    VoidOid = 2278,
};

// The server's text of a parameter.
QByteArray parameterText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QMetaType::LongLong:
        return QByteArray::number(value.toLongLong());
    case QMetaType::Double:
        return QByteArray::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return value.toString().toUtf8();
    }
}

// In place of libpq's default, which writes each notice raw to standard error: a statement's
// notice is text of the client's choosing, and could forge log lines or carry terminal controls.
// One line each, its text quoted and escaped as the SQL text of a failed statement is.
void logNotice(void *, const char *message)
{
    QString text = QString::fromUtf8(message);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    qDebug() << "Database notice:" << text;
}

} // namespace

// The SQL layer's driver turns each type into a value of its own (a whole number, a double, a date,
// …) whose text is the answer; the kinds below give the same text, mostly straight from the
// server's.
enum class PgRowReader::Kind : quint8 {
    Text, // the server's text as it is: text types, whole numbers, numeric, dates, …
    Boolean,
    Atoi, // the driver reads these as a C int (atoi), whatever their text
    Double,
    Bytea,
    Time,
    DateTime,
};

struct PgRowReader::Reading
{
    QVector<Kind> kinds; // by column
    int results = 0; // result sets started, one for each statement of the text
    bool inRows = false; // rows of a result set are coming
    bool rowsRead = false; // the result set being read has given rows
    bool stored = true; // every row was stored
    bool failed = false; // a statement failed: `error` tells why
    QSqlError error;
};

PgRowReader::PgRowReader(const QSqlDatabase &database)
    : m_database(database)
{
}

void PgRowReader::connectionOpened()
{
    connectionClosing();
    m_connection = DriverHandle::postgres(m_database);
    if (!m_connection)
        return;
    PQsetNoticeProcessor(m_connection, logNotice, nullptr);
    loadTypeNames({});
}

void PgRowReader::connectionClosing()
{
    // Prepared statements go with the connection, and type oids may differ on the next one.
    m_statements.clear();
    m_typeNames.clear();
    m_unknownTypes.clear();
    m_connection = nullptr;
}

RowReader::Status PgRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    if (!m_connection)
        return failed(error("Unable to send query", nullptr), ConnectionLost);
    discardResults();

    Status status;
    if (params.isEmpty() && m_oneStatement) {
        if (!PQsendQueryParams(m_connection, sql.toUtf8().constData(), 0, nullptr, nullptr, nullptr,
                    nullptr, 0))
            return failure(error("Unable to send query", nullptr));
        PQsetSingleRowMode(m_connection);
        Reading reading;
        status = readResults(sql, writer, reading);
    } else if (params.isEmpty()) {
        // A text of several statements runs as the server's simple query, in one implicit
        // transaction, as the SQL layer runs it.
        if (!PQsendQuery(m_connection, sql.toUtf8().constData()))
            return failure(error("Unable to send query", nullptr));
        PQsetSingleRowMode(m_connection);
        Reading reading;
        status = readResults(sql, writer, reading);
    } else {
        QVector<QByteArray> texts(params.size());
        QVector<const char *> values(params.size(), nullptr);
        for (int i = 0; i < params.size(); ++i) {
            if (params.at(i).isNull())
                continue;
            texts[i] = parameterText(params.at(i));
            values[i] = texts.at(i).constData();
        }
        for (int attempt = 0;; ++attempt) {
            QByteArray name = m_statements.find(sql);
            if (name.isEmpty()) {
                const Status prepared = prepare(sql, &name);
                if (prepared != Succeeded)
                    return prepared;
            }
            if (!PQsendQueryPrepared(m_connection, name.constData(), values.size(),
                        values.constData(), nullptr, nullptr, 0))
                return failure(error("Unable to send query", nullptr));
            PQsetSingleRowMode(m_connection);
            Reading reading;
            status = readResults(sql, writer, reading);
            // A kept statement that the session dropped (DEALLOCATE ALL, DISCARD ALL) or whose
            // result changed with the schema fails before it runs: prepare it once more, unless a
            // transaction block is left in error by it.
            const QString code = lastErrorCode();
            const bool gone = code == QLatin1String("26000") || code == QLatin1String("0A000");
            if (status == Failed && gone && attempt == 0 && reading.results == 0
                    && PQtransactionStatus(m_connection) == PQTRANS_IDLE) {
                forgetStatement(name);
                continue;
            }
            break;
        }
    }
    const PGTransactionStatusType transaction = PQtransactionStatus(m_connection);
    if (!m_unknownTypes.isEmpty()
            && (transaction == PQTRANS_IDLE || transaction == PQTRANS_INTRANS)) {
        loadTypeNames(m_unknownTypes);
        m_unknownTypes.clear();
    }
    return status;
}

RowReader::Status PgRowReader::readResults(
        const QString &sql, AnswerWriter &writer, Reading &reading)
{
    while (pg_result *result = PQgetResult(m_connection)) {
        if (reading.failed || !reading.stored) {
            // The first failure is the answer; the rest only empties the connection.
            PQclear(result);
            continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        switch (status) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
            if (!reading.inRows)
                startResult(result, sql, writer, reading);
            writeRows(result, writer, reading);
            reading.rowsRead = status == PGRES_SINGLE_TUPLE;
            reading.inRows = status == PGRES_SINGLE_TUPLE;
            if (!reading.stored) {
                // Rows that cannot be stored are not worth reading: stop the statement.
                if (PGcancel *cancel = PQgetCancel(m_connection)) {
                    char reason[256];
                    PQcancel(cancel, reason, sizeof reason);
                    PQfreeCancel(cancel);
                }
            }
            break;
        case PGRES_COMMAND_OK:
            startResult(result, sql, writer, reading);
            reading.inRows = false;
            break;
        case PGRES_COPY_OUT: {
            // Copying to the client is not an answer of rows: read it to its end and fail.
            reading.error = error("Unable to create query", result);
            reading.failed = true;
            char *buffer = nullptr;
            while (PQgetCopyData(m_connection, &buffer, 0) > 0)
                PQfreemem(buffer);
            break;
        }
        case PGRES_COPY_IN:
        case PGRES_COPY_BOTH:
            reading.error = error("Unable to create query", result);
            reading.failed = true;
            PQputCopyEnd(m_connection, "no data comes from the client");
            break;
        default:
            // The driver tells a statement that failed before its first row from one that
            // failed while its rows were read.
            reading.error = error(
                    reading.rowsRead ? "Unable to get result" : "Unable to create query", result);
            reading.failed = true;
        }
        PQclear(result);
    }
    if (reading.failed)
        return failure(reading.error);
    if (!reading.stored)
        return storageFailed();
    return Succeeded;
}

void PgRowReader::startResult(
        pg_result *result, const QString &sql, AnswerWriter &writer, Reading &reading)
{
    // The answer is the last statement's: the rows of any statement before it are dropped.
    if (reading.results++ > 0)
        writer.begin(sql);
    reading.rowsRead = false;
    reading.inRows = true;
    const int columns = PQnfields(result);
    // Names and type names only when the answer shows them; looking up a type name may cost a
    // query of the server after the statement.
    QVector<AnswerWriter::Column> described(writer.namesWanted() ? columns : 0);
    const bool types = writer.typesWanted();
    reading.kinds.resize(columns);
    for (int i = 0; i < columns; ++i) {
        const Oid type = PQftype(result, i);
        Kind kind;
        switch (type) {
        case BoolOid:
            kind = Kind::Boolean;
            break;
        case RegprocOid:
        case XidOid:
        case CidOid:
        case VoidOid:
            kind = Kind::Atoi;
            break;
        case Float4Oid:
        case Float8Oid:
            kind = Kind::Double;
            break;
        case ByteaOid:
            kind = Kind::Bytea;
            break;
        case TimeOid:
            kind = Kind::Time;
            break;
        case TimestampOid:
        case TimestampTzOid:
            kind = Kind::DateTime;
            break;
        default:
            // Whole numbers in the server's text are the driver's digits; a date's ISO text is
            // the driver's, and any other (BC, infinity, beyond year 9999) it cannot hold.
            // numeric: the driver goes through a double and loses digits. timetz: the driver
            // drops its offset.
            kind = Kind::Text;
        }
        reading.kinds[i] = kind;
        if (!described.isEmpty())
            described[i] = { QString::fromUtf8(PQfname(result, i)),
                types ? typeName(type) : QString() };
    }
    if (writer.namesWanted())
        writer.setColumns(described);
    else
        writer.setColumnCount(columns);
}

void PgRowReader::writeRows(pg_result *result, AnswerWriter &writer, Reading &reading) const
{
    const int rows = PQntuples(result);
    const int columns = reading.kinds.size();
    const Kind *const kinds = reading.kinds.constData();
    for (int row = 0; row < rows; ++row) {
        writer.beginRow();
        for (int k = 0; k < columns; ++k) {
            const int column = writer.columnAt(k);
            const char *const value = PQgetvalue(result, row, column);
            // A NULL's text is empty: only an empty text needs asking.
            if (!*value && PQgetisnull(result, row, column)) {
                writer.addNull();
                continue;
            }
            const int size = PQgetlength(result, row, column);
            switch (kinds[column]) {
            case Kind::Text:
                if (!writer.addUtf8(value, size))
                    writer.addText(QString::fromUtf8(value, size));
                break;
            case Kind::Boolean:
                if (value[0] == 't')
                    writer.addUtf8("true", 4);
                else
                    writer.addUtf8("false", 5);
                break;
            case Kind::Atoi:
                writer.addInteger(static_cast<int>(std::strtol(value, nullptr, 10)));
                break;
            case Kind::Double: {
                double number;
                if (qstricmp(value, "Infinity") == 0)
                    number = qInf();
                else if (qstricmp(value, "-Infinity") == 0)
                    number = -qInf();
                else
                    number = QString::fromLatin1(value, size).toDouble();
                writer.addDouble(number);
                break;
            }
            case Kind::Bytea: {
                // The driver asks the server for the escape format.
                size_t length = 0;
                unsigned char *bytes =
                        PQunescapeBytea(reinterpret_cast<const unsigned char *>(value), &length);
                // As the SQL layer's text of it: UTF-8 up to the first zero byte, without a
                // copy of the bytes in between.
                const auto *data = reinterpret_cast<const char *>(bytes);
                const QString text = QString::fromUtf8(data, int(qstrnlen(data, uint(length))));
                PQfreemem(bytes);
                writer.addText(text);
                break;
            }
            case Kind::Time:
                writer.addText(
                        QVariant(QTime::fromString(QString::fromLatin1(value, size), Qt::ISODate))
                                .toString());
                break;
            case Kind::DateTime: {
                QString text = QString::fromLatin1(value, size);
                QDateTime moment;
                if (text.size() >= 10) {
                    // An offset of whole hours ("+05") needs its minutes to be read.
                    const QChar sign = text.at(text.size() - 3);
                    if (sign == QLatin1Char('-') || sign == QLatin1Char('+'))
                        text += QLatin1String(":00");
                    moment = QDateTime::fromString(text, Qt::ISODate).toLocalTime();
                }
                // A timestamp the driver cannot hold (infinity, BC, beyond year 9999) keeps the
                // server's text.
                if (moment.isValid() && !text.endsWith(QLatin1String(" BC")))
                    writer.addText(QVariant(moment).toString());
                else if (!writer.addUtf8(value, size))
                    writer.addText(QString::fromUtf8(value, size));
                break;
            }
            }
        }
        if (!writer.endRow()) {
            reading.stored = false;
            return;
        }
    }
}

QSqlError PgRowReader::error(const char *what, pg_result *result) const
{
    QString text = QString::fromUtf8(PQerrorMessage(m_connection));
    QString code;
    if (result) {
        code = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        text += QStringLiteral("(%1)").arg(code);
    }
    return QSqlError(
            QLatin1String("QPSQL: ") + QLatin1String(what), text, QSqlError::StatementError, code);
}

RowReader::Status PgRowReader::failure(const QSqlError &error)
{
    const QString code = error.nativeErrorCode();
    // query_canceled: the statement timeout, or a cancel from outside, stopped it.
    if (code == QLatin1String("57014"))
        return failed(error, TimedOut, code);
    return failed(error, connectionBroken(code) ? ConnectionLost : Failed, code);
}

bool PgRowReader::connectionBroken(const QString &code)
{
    if (!m_database.isOpen() || !m_connection)
        return true;
    // A server that shuts down or loses the link reports it with a connection class code;
    // libpq may hand that error over before it has seen the socket close. A protocol violation
    // (08P01) is also what a wrong count of parameters gives, on a link that stays.
    if ((code.startsWith(QLatin1String("08")) && code != QLatin1String("08P01"))
            || code.startsWith(QLatin1String("57P0")))
        return true;
    // Reading what is pending finds a link the server has closed.
    PQconsumeInput(m_connection);
    return PQstatus(m_connection) == CONNECTION_BAD;
}

void PgRowReader::discardResults()
{
    while (pg_result *result = PQgetResult(m_connection))
        PQclear(result);
}

RowReader::Status PgRowReader::prepare(const QString &sql, QByteArray *name)
{
    *name = "dbgateway_" + QByteArray::number(++m_statementNumber);
    // The server counts the placeholders and infers their types; a wrong count of parameters
    // fails when they are bound.
    pg_result *result =
            PQprepare(m_connection, name->constData(), sql.toUtf8().constData(), 0, nullptr);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        const QSqlError failedPrepare = error("Unable to prepare statement", result);
        PQclear(result);
        return failure(failedPrepare);
    }
    PQclear(result);
    const QByteArray dropped = m_statements.add(sql, *name);
    if (!dropped.isEmpty())
        forgetStatement(dropped);
    return Succeeded;
}

void PgRowReader::forgetStatement(const QByteArray &name)
{
    m_statements.remove(name);
    PQclear(PQexec(m_connection, ("DEALLOCATE " + name).constData()));
}

void PgRowReader::loadTypeNames(const QVector<unsigned int> &oids)
{
    QByteArray sql = "SELECT oid, typname FROM pg_type";
    if (!oids.isEmpty()) {
        sql += " WHERE oid IN (";
        for (int i = 0; i < oids.size(); ++i)
            sql += (i ? "," : "") + QByteArray::number(oids.at(i));
        sql += ')';
    }
    pg_result *result = PQexec(m_connection, sql.constData());
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        const int rows = PQntuples(result);
        for (int row = 0; row < rows; ++row) {
            m_typeNames.insert(static_cast<unsigned int>(
                                       std::strtoul(PQgetvalue(result, row, 0), nullptr, 10)),
                    QString::fromUtf8(PQgetvalue(result, row, 1)));
        }
    }
    PQclear(result);
}

QString PgRowReader::typeName(unsigned int oid)
{
    const auto found = m_typeNames.constFind(oid);
    if (found != m_typeNames.constEnd())
        return found.value();
    // A type made after the types were read: named by its number until the statement is over.
    if (!m_unknownTypes.contains(oid))
        m_unknownTypes.append(oid);
    return QString::number(oid);
}
