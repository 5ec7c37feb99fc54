#include "gatewayprocess.h"

#include "procfs.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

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
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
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

QByteArray GatewayProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    return log() + output();
}
