#ifndef TESTS_GATEWAYPROCESS_H
#define TESTS_GATEWAYPROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <climits>

// The gateway binary run as a separate process on a free loopback port, optionally through a
// launcher (for example prlimit with its options). Keeps everything the process writes to
// standard output and standard error. The process is killed when the object goes.
class GatewayProcess
{
public:
    explicit GatewayProcess(const QStringList &launcher = QStringList());
    ~GatewayProcess();

    // Starts the process and waits until it names its port. False with errorString() otherwise.
    bool start(int timeoutMs = 15000);
    QString errorString() const { return m_error; }

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    // Open descriptors of the process below `below` (all by default), from /proc; -1 if they
    // cannot be read. Descriptors inherited from the test's own parent may lie above a lowered
    // limit.
    int openDescriptors(int below = INT_MAX) const;
    // User plus system CPU time of the process so far, in milliseconds; -1 if unknown.
    qint64 cpuTimeMs() const;
    // The "Max open files" line of the process's limits.
    QByteArray openFilesLimit() const;

    // Terminates the process and returns its whole output.
    QByteArray stop();

private:
    Q_DISABLE_COPY(GatewayProcess)

    QProcess m_process;
    QStringList m_launcher;
    QByteArray m_output;
    QString m_error;
    quint16 m_port = 0;
};

#endif // TESTS_GATEWAYPROCESS_H
