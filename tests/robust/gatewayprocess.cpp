/*
 * Runs the gateway binary as a child process and watches it from outside, through its output and
 * its entries in /proc. Output gathers in one buffer as the event loop delivers it; start()
 * searches that buffer for the announced port, and stop() returns it whole. The /proc readings
 * need a live process, so they belong between start() and stop().
 */
#include "gatewayprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <unistd.h>

#include <algorithm>

GatewayProcess::GatewayProcess(const QStringList &launcher)
    : m_launcher(launcher)
{
    // Both channels in one buffer: the log is whatever the process writes.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyRead,
                     [this] { m_output += m_process.readAll(); });
}

GatewayProcess::~GatewayProcess()
{
    // m_output is destroyed before m_process, so the process is ended here, while the readyRead
    // handler still has its buffer.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool GatewayProcess::start(int timeoutMs)
{
    QStringList arguments = m_launcher;
    arguments << QStringLiteral(GATEWAY_BINARY) << QStringLiteral("-port") << QStringLiteral("0");
    // With no launcher the gateway itself is the program; with one, the launcher's first word is,
    // and the gateway's path and options follow the launcher's own.
    const QString program = arguments.takeFirst();
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }

    static const QRegularExpression listening(QStringLiteral("Listening on port (\\d+)\\."));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && m_process.state() == QProcess::Running) {
        // The whole buffer is searched each time because the line may arrive in pieces; the
        // closing full stop keeps a half-received number from matching.
        const QRegularExpressionMatch match = listening.match(QString::fromLatin1(m_output));
        if (match.hasMatch()) {
            m_port = static_cast<quint16>(match.captured(1).toUInt());
            return true;
        }
        // Runs the event loop, without which m_output would not grow.
        QTest::qWait(10);
    }
    m_error = QStringLiteral("no port announced; output: ") + QString::fromLocal8Bit(m_output);
    return false;
}

int GatewayProcess::openDescriptors(int below) const
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid()));
    if (!fds.exists())
        return -1;
    const QStringList names = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [below](const QString &name) { return name.toInt() < below; }));
}

qint64 GatewayProcess::cpuTimeMs() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name in parentheses may hold blanks; the fields after it are plain. utime
    // and stime are fields 14 and 15 of the line, 12th and 13th after the name.
    const QByteArray line = stat.readAll();
    // Skipping ") " puts field 3 at index 0, hence utime at 11 and stime at 12.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    // At 100 ticks a second, 7 ticks give 70 ms.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

QByteArray GatewayProcess::openFilesLimit() const
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid()));
    if (!limits.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return line.simplified();
    }
    return QByteArray();
}

QByteArray GatewayProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Picks up what the handler has not yet taken.
    m_output += m_process.readAll();
    return m_output;
}
