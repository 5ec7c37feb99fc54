#include "gatewayprocess.h"

#include "procfs.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

GatewayProcess::GatewayProcess(const QStringList &launcher)
    : m_launcher(launcher)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both would change the log's text; a user's shell does not normally set them.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // The password of a login at start: a test sets it when it means to.
    environment.remove(QStringLiteral("DBGATEWAY_DB_PASSWORD"));
    m_process.setProcessEnvironment(environment);
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("log")));
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("output")));
}

GatewayProcess::~GatewayProcess()
{
    // A process that has ended was seen to end by its test, which checked how it ended; a report
    // in its log is a fault all the same. One that stop() ended has been judged already.
    if (m_stopped)
        return;
    const QString problem = isRunning() ? stop() : problemWithEnd(QString());
    if (problem.isEmpty())
        return;
    if (QTest::currentTestFunction())
        QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
    else
        qWarning("%s", qPrintable(problem));
}

void GatewayProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    QProcessEnvironment environment = m_process.processEnvironment();
    environment.insert(name, value);
    m_process.setProcessEnvironment(environment);
}

bool GatewayProcess::launch(const QStringList &arguments, int timeoutMs)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder for the output: ") + m_dir.errorString();
        return false;
    }
    QStringList command = m_launcher;
    command << QStringLiteral(GATEWAY_BINARY) << arguments;
    const QString program = command.takeFirst();
    m_process.start(program, command);
    if (!m_process.waitForStarted(timeoutMs)) {
        m_error = m_process.errorString();
        return false;
    }
    return true;
}

bool GatewayProcess::start(int timeoutMs)
{
    return launch({ QStringLiteral("-port"), QStringLiteral("0"), QStringLiteral("-bind"),
                          QStringLiteral("127.0.0.1") },
                   timeoutMs)
            && waitForPort(timeoutMs);
}

bool GatewayProcess::waitForPort(int timeoutMs)
{
    static const QRegularExpression listening(QStringLiteral("Listening on port (\\d+)\\.\n"));
    QRegularExpressionMatch match;
    const bool settled = QTest::qWaitFor(
            [&] {
                match = listening.match(QString::fromLatin1(log()));
                return match.hasMatch() || !isRunning();
            },
            timeoutMs);
    if (!settled || !match.hasMatch()) {
        m_error = QStringLiteral("no port announced; log: ") + QString::fromLocal8Bit(log());
        return false;
    }
    m_port = static_cast<quint16>(match.captured(1).toUInt());
    return true;
}

bool GatewayProcess::waitForLog(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor([&] { return log().contains(text) || !isRunning(); }, timeoutMs)
            && log().contains(text);
}

int GatewayProcess::waitForExit(int timeoutMs)
{
    if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QByteArray GatewayProcess::log() const
{
    return readAll(m_dir.filePath(QStringLiteral("log")));
}

QByteArray GatewayProcess::output() const
{
    return readAll(m_dir.filePath(QStringLiteral("output")));
}

int GatewayProcess::openDescriptors(int below) const
{
    return isRunning() ? ProcFs::openDescriptors(pid(), below) : -1;
}

qint64 GatewayProcess::cpuTimeMs() const
{
    return isRunning() ? ProcFs::cpuTimeMs(pid()) : -1;
}

qint64 GatewayProcess::residentKib() const
{
    return isRunning() ? ProcFs::residentKib(pid()) : -1;
}

QByteArray GatewayProcess::openFilesLimit() const
{
    return isRunning() ? ProcFs::openFilesLimit(pid()) : QByteArray();
}

QString GatewayProcess::stop(int timeoutMs)
{
    m_stopped = true;
    if (m_process.state() == QProcess::NotRunning)
        return problemWithEnd(QStringLiteral("was not running when stopped"));
    // The gateway handles stop signals from just after it names its port: a test that stops it
    // at once must not be quicker than that. One that never handles SIGTERM dies of it, which
    // fails below.
    static_cast<void>(QTest::qWaitFor(
            [this] { return !isRunning() || ProcFs::catchesSignal(pid(), SIGTERM); }, timeoutMs));
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return problemWithEnd(QStringLiteral("did not end within %1 ms of SIGTERM and was killed")
                                      .arg(timeoutMs));
    }
    if (m_process.exitStatus() != QProcess::NormalExit)
        return problemWithEnd(QStringLiteral("crashed on SIGTERM"));
    if (m_process.exitCode() != 0)
        return problemWithEnd(
                QStringLiteral("exited with status %1 on SIGTERM").arg(m_process.exitCode()));
    return problemWithEnd(QString());
}

QByteArray GatewayProcess::sanitizerReport() const
{
    static const QByteArray Markers[] = { "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
        "runtime error:" };
    const QByteArray text = log();
    for (const QByteArray &marker : Markers) {
        const int at = text.indexOf(marker);
        if (at >= 0) {
            const int start = text.lastIndexOf('\n', at) + 1;
            const int end = text.indexOf('\n', at);
            return text.mid(start, end < 0 ? -1 : end - start);
        }
    }
    return QByteArray();
}

// `what` went wrong with the end of the process, if anything; empty when nothing did and the log
// holds no report.
QString GatewayProcess::problemWithEnd(const QString &what) const
{
    const QByteArray report = sanitizerReport();
    if (what.isEmpty() && report.isEmpty())
        return QString();
    QStringList problems;
    if (!what.isEmpty())
        problems << QStringLiteral("the gateway process ") + what;
    if (!report.isEmpty())
        problems << QStringLiteral("its log holds a sanitizer report: ")
                        + QString::fromLocal8Bit(report);
    return problems.join(QStringLiteral("; ")) + QStringLiteral("\n-- end of its log --\n")
            + QString::fromLocal8Bit(log().right(6000));
}
