/*
 * Counts answers, statements and connections in plain integers and writes them out as scrape text.
 * Recording only adds to raw numbers; running totals, seconds and escaped labels are worked out
 * when render() runs. At that moment it also calls the database source and reads the process's
 * figures from /proc through the helpers here, which report what they could not read as -1 so that
 * render() can leave it out.
 */
#include "metrics.h"

#include <QFile>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// This table and the next run in parallel: entry i of both is the same bound, here in nanoseconds
// and there in seconds (100'000 and "0.0001"). They must stay in ascending order, since observe()
// stops at the first bound that is large enough.
const qint64 Metrics::Histogram::BoundNsecs[Bounds] = { 100'000, 250'000, 500'000, 1'000'000,
    2'500'000, 5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000,
    1'000'000'000, 5'000'000'000, 30'000'000'000 };
const char *const Metrics::Histogram::BoundText[Bounds] = { "0.0001", "0.00025", "0.0005", "0.001",
    "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "1", "5", "30" };

// The text format's version 0.0.4, which every Prometheus reads.
const char Metrics::ContentType[] = "text/plain; version=0.0.4";

// A bound belongs to its own bucket: 250'000 ns goes to bucket 1, 250'001 ns to bucket 2. Anything
// above 30 s runs past the last bound to index 14, the extra bucket.
void Metrics::Histogram::observe(qint64 nsecs)
{
    int bucket = 0;
    while (bucket < Bounds && nsecs > BoundNsecs[bucket])
        ++bucket;
    ++buckets[bucket];
    ++count;
    sumNsecs += nsecs;
}

// The counters form one flat table with a row of StatusRange entries per path and a last row for
// "other". With two paths it has 3000 entries, and status 404 of path 1 is at 1404.
Metrics::Metrics(const QStringList &countedPaths)
    : m_paths(countedPaths)
    , m_requests((countedPaths.size() + 1) * StatusRange, 0)
{
}

Metrics::~Metrics() = default;

// Gives -1 for a path without a label, which answerSent() turns into the last row.
int Metrics::pathIndex(QLatin1String path) const
{
    for (int i = 0; i < m_paths.size(); ++i) {
        if (m_paths.at(i) == path)
            return i;
    }
    return -1;
}

void Metrics::answerSent(int path, int status, qint64 bodyBytes, qint64 nsecs)
{
    const int label = path < 0 || path >= m_paths.size() ? m_paths.size() : path;
    // A status outside 0 to 999 has no counter, and used as an index it would land in another
    // path's row or outside the table. Such an answer still adds to the bytes and durations below.
    if (status >= 0 && status < StatusRange)
        ++m_requests[label * StatusRange + status];
    m_answerBytes += static_cast<quint64>(bodyBytes);
    m_requestDuration.observe(nsecs);
}

namespace {

// What /proc says of this process; -1 where it could not be read.
struct ProcessFigures
{
    qint64 residentBytes = -1;
    qint64 openDescriptors = -1;
    double cpuSeconds = -1;
    double startTime = -1;
};

// The boot time from /proc/stat ("btime 1765950000"), in seconds since 1970; -1 when unknown.
qint64 bootTime()
{
    // Files in /proc report a size of 0, so they are read whole rather than up to their end.
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The leading line break makes the word match only at the start of a line.
    const int at = stat.indexOf("\nbtime ");
    if (at < 0)
        return -1;
    // sizeof counts the literal's closing zero byte too, hence the 1 taken off: 8 - 1 = 7
    // characters to skip.
    const int from = at + int(sizeof "\nbtime ") - 1;
    bool ok = false;
    const qint64 seconds = stat.mid(from, stat.indexOf('\n', from) - from).toLongLong(&ok);
    return ok ? seconds : -1;
}

qint64 countOpenDescriptors()
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    // The listing's own descriptor is not one of the process's.
    const int own = ::dirfd(dir);
    qint64 count = 0;
    while (const dirent *entry = ::readdir(dir)) {
        // Passes over "." and "..", which atoi() would turn into 0 and so count as descriptors.
        if (entry->d_name[0] == '.')
            continue;
        if (std::atoi(entry->d_name) != own)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Fills in the figures as far as it gets: each early return leaves the rest at -1. The descriptors
// come first, so they are reported even when the stat file cannot be read.
ProcessFigures processFigures()
{
    ProcessFigures figures;
    figures.openDescriptors = countOpenDescriptors();

    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return figures;
    const QByteArray stat = file.readAll();
    // The command name, in parentheses, may hold blanks and parentheses itself: the fields are
    // counted from after its last ')'. The first one there is the third field (the state).
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return figures;
    // Skips the ')' and the blank after it. For "42 (a) b) S 1" the last ')' is the one after "b",
    // and the fields begin with "S".
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    // Takes the field numbers of the proc manual, which count from 1; the list starts at field 3,
    // so field 14 is at index 11.
    const auto field = [&fields](int number) {
        const int index = number - 3;
        return index < fields.size() ? fields.at(index).toLongLong() : -1;
    };
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // 22 fields from number 3 on reach number 24, the highest one used below. The tick rate is a
    // divisor and must not be 0.
    if (fields.size() < 22 || ticks <= 0 || pageSize <= 0)
        return figures;
    // User and system time, both in clock ticks: 150 and 100 ticks at 100 a second make 2.5
    // seconds.
    figures.cpuSeconds = double(field(14) + field(15)) / double(ticks);
    // The resident size is given in pages.
    figures.residentBytes = field(24) * pageSize;
    const qint64 boot = bootTime();
    // The start is given in ticks since boot, so it becomes a date only when the boot time is
    // known.
    if (boot >= 0)
        figures.startTime = double(boot) + double(field(22)) / double(ticks);
    return figures;
}

// Opens a metric; it is written once, before all samples of that name.
void head(QByteArray &text, const char *name, const char *type, const char *help)
{
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// The name may carry its labels in braces, as the pool's two states do.
void sample(QByteArray &text, const char *name, const QByteArray &value)
{
    text += name;
    text += ' ';
    text += value;
    text += '\n';
}

// Nine decimals keep every nanosecond: 1500 becomes "0.000001500".
QByteArray seconds(qint64 nsecs)
{
    return QByteArray::number(double(nsecs) / 1e9, 'f', 9);
}

// The default format keeps six significant digits and would write a start time such as
// 1765950123.45 as 1.76595e+09, losing the seconds.
QByteArray number(double value)
{
    return QByteArray::number(value, 'f', 2);
}

// A label value with the characters the format escapes escaped.
QByteArray labelValue(const QString &value)
{
    QByteArray escaped = value.toUtf8();
    // Backslashes go first; replaced later, they would double the ones put before quotes and line
    // breaks.
    escaped.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return escaped;
}

// The format wants each bucket to include all smaller ones, while observe() counts a duration in
// one bucket only. The running sum converts them: stored counts 2, 0, 3 are written as 2, 2, 5,
// and "+Inf" ends up equal to the count.
void histogram(
        QByteArray &text, const char *name, const char *help, const Metrics::Histogram &values)
{
    head(text, name, "histogram", help);
    const QByteArray bucket = QByteArray(name) + "_bucket{le=\"";
    quint64 cumulative = 0;
    for (int i = 0; i <= Metrics::Histogram::Bounds; ++i) {
        cumulative += values.buckets[i];
        text += bucket;
        text += i < Metrics::Histogram::Bounds ? Metrics::Histogram::BoundText[i] : "+Inf";
        text += "\"} ";
        text += QByteArray::number(cumulative);
        text += '\n';
    }
    sample(text, (QByteArray(name) + "_sum").constData(), seconds(values.sumNsecs));
    sample(text, (QByteArray(name) + "_count").constData(), QByteArray::number(values.count));
}

} // namespace

QByteArray Metrics::render() const
{
    QByteArray text;
    text.reserve(8 * 1024);

    head(text, "dbgateway_requests_total", "counter",
            "Answers handed to the socket, by path (other: every path without a label of its "
            "own) and status.");
    // The index one past the last path is the row for "other".
    for (int label = 0; label <= m_paths.size(); ++label) {
        const QByteArray path =
                label < m_paths.size() ? labelValue(m_paths.at(label)) : QByteArray("other");
        for (int status = 0; status < StatusRange; ++status) {
            const quint64 count = m_requests.at(label * StatusRange + status);
            // Combinations that never occurred are left out; otherwise each path would add a
            // thousand lines to every scrape.
            if (count == 0)
                continue;
            text += "dbgateway_requests_total{path=\"";
            text += path;
            text += "\",status=\"";
            text += QByteArray::number(status);
            text += "\"} ";
            text += QByteArray::number(count);
            text += '\n';
        }
    }
    histogram(text, "dbgateway_request_duration_seconds",
            "From a request's first byte until its whole answer was handed to the socket.",
            m_requestDuration);
    histogram(text, "dbgateway_statement_duration_seconds",
            "Statements' time on their database connection's thread, their answers written.",
            m_statementDuration);

    head(text, "dbgateway_answer_bytes_total", "counter", "Bytes of the answers' bodies.");
    sample(text, "dbgateway_answer_bytes_total", QByteArray::number(m_answerBytes));
    head(text, "dbgateway_answers_spilled_total", "counter",
            "Answers too large for memory, written to a spill file.");
    sample(text, "dbgateway_answers_spilled_total", QByteArray::number(m_answersSpilled));
    head(text, "dbgateway_statements_cancelled_total", "counter",
            "Statements stopped or dropped because their client went away.");
    sample(text, "dbgateway_statements_cancelled_total", QByteArray::number(m_statementsCancelled));
    head(text, "dbgateway_connections_open", "gauge", "Open HTTP connections.");
    sample(text, "dbgateway_connections_open", QByteArray::number(m_connectionsOpen));

    // Without a source the default state stands in, which reads as down with an empty pool.
    const DatabaseState database = m_databaseSource ? m_databaseSource() : DatabaseState();
    head(text, "dbgateway_database_up", "gauge",
            "1 when logged in and the last login, statement or probe did not find the database "
            "link down.");
    sample(text, "dbgateway_database_up", database.up ? "1" : "0");
    head(text, "dbgateway_pool_connections", "gauge",
            "Database connections, running work (busy) or not (idle).");
    sample(text, "dbgateway_pool_connections{state=\"busy\"}",
            QByteArray::number(database.busyConnections));
    sample(text, "dbgateway_pool_connections{state=\"idle\"}",
            QByteArray::number(database.idleConnections));
    head(text, "dbgateway_pool_waiting", "gauge", "Statements waiting for a database connection.");
    sample(text, "dbgateway_pool_waiting", QByteArray::number(database.waiting));

    // A figure that could not be read is left out together with its head, rather than reported as
    // -1.
    const ProcessFigures process = processFigures();
    if (process.residentBytes >= 0) {
        head(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(text, "process_resident_memory_bytes", QByteArray::number(process.residentBytes));
    }
    if (process.openDescriptors >= 0) {
        head(text, "process_open_fds", "gauge", "Number of open file descriptors.");
        sample(text, "process_open_fds", QByteArray::number(process.openDescriptors));
    }
    if (process.cpuSeconds >= 0) {
        head(text, "process_cpu_seconds_total", "counter",
                "Total user and system CPU time spent in seconds.");
        sample(text, "process_cpu_seconds_total", number(process.cpuSeconds));
    }
    if (process.startTime >= 0) {
        head(text, "process_start_time_seconds", "gauge",
                "Start time of the process since unix epoch in seconds.");
        sample(text, "process_start_time_seconds", number(process.startTime));
    }
    return text;
}
