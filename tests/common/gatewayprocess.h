#ifndef TESTS_GATEWAYPROCESS_H
#define TESTS_GATEWAYPROCESS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <climits>

// The gateway binary run as a separate process, as a user runs it, optionally through a
// launcher (for example prlimit with its options). Its standard error (the log) and standard
// output go to files, so a test may block on its sockets for as long as it likes without the
// process stalling on a full pipe. Every wait is bounded. The process is killed when the object
// goes.
class GatewayProcess
{
public:
    // Generous for the sanitizer build, which starts slowly.
    static constexpr int DefaultTimeoutMs = 15000;

    explicit GatewayProcess(const QStringList &launcher = QStringList());
    ~GatewayProcess();

    // Sets a variable in the process's environment; for the next launch.
    void setEnvironmentValue(const QString &name, const QString &value);

    // Starts the binary with the arguments. False with errorString() if it did not start.
    bool launch(const QStringList &arguments, int timeoutMs = DefaultTimeoutMs);
    // Starts it on 127.0.0.1 and a port the system chooses and waits until it names the port.
    // False with errorString() otherwise.
    bool start(int timeoutMs = DefaultTimeoutMs);
    QString errorString() const { return m_error; }

    // Waits until the log names the port the process listens on ("Listening on port N.");
    // port() is that port afterwards.
    bool waitForPort(int timeoutMs = DefaultTimeoutMs);
    // Waits until the log contains the text, or the process has ended or the time is up.
    bool waitForLog(const QByteArray &text, int timeoutMs = DefaultTimeoutMs);
    // The exit status, or -1 if the process has not ended normally within the time.
    int waitForExit(int timeoutMs = DefaultTimeoutMs);

    quint16 port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    int exitCode() const { return m_process.exitCode(); }

    // Everything written so far to standard error (the log) and to standard output.
    QByteArray log() const;
    QByteArray output() const;

    // From /proc (see ProcFs); -1 or empty while the process is not running.
    int openDescriptors(int below = INT_MAX) const;
    qint64 cpuTimeMs() const;
    qint64 residentKib() const;
    QByteArray openFilesLimit() const;

    // Terminates the process (kills it if it does not end in time) and returns everything it
    // wrote, the log first.
    QByteArray stop();

private:
    Q_DISABLE_COPY(GatewayProcess)

    QTemporaryDir m_dir;
    QProcess m_process;
    QStringList m_launcher;
    QString m_error;
    quint16 m_port = 0;
};

#endif // TESTS_GATEWAYPROCESS_H
