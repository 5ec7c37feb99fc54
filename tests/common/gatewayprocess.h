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
// process stalling on a full pipe. Every wait is bounded. When the object goes, a process still
// running is stopped as stop() does, and a test function under way fails when it did not stop
// cleanly or its log holds a sanitizer report.
class GatewayProcess
{
public:
    // Generous for the sanitizer build, which starts slowly.
    static constexpr int DefaultTimeoutMs = 15000;
    // For a stop: the sanitizer build looks for leaks on the way out.
    static constexpr int StopTimeoutMs = 30000;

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

    // Stops the process as an operator does, with SIGTERM (once it handles the signal), and waits
    // for it to end; kills it only when it has not ended in time. Returns an empty string when it
    // exited with status 0 and its log holds no sanitizer report, otherwise what went wrong
    // followed by the end of the log. log() and output() still hold what it wrote.
    QString stop(int timeoutMs = StopTimeoutMs);

    // The first line of a report by AddressSanitizer, LeakSanitizer or
    // UndefinedBehaviorSanitizer in the log, or an empty array.
    QByteArray sanitizerReport() const;

private:
    Q_DISABLE_COPY(GatewayProcess)

    QString problemWithEnd(const QString &what) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    QStringList m_launcher;
    QString m_error;
    quint16 m_port = 0;
    bool m_stopped = false;
};

// In a test function: stops the gateway process (GatewayProcess::stop()) and fails unless it
// stopped cleanly.
#define VERIFY_CLEAN_STOP(gateway)                                                                 \
    do {                                                                                           \
        const QString gatewayStopProblem = (gateway).stop();                                       \
        QVERIFY2(gatewayStopProblem.isEmpty(), qPrintable(gatewayStopProblem));                    \
    } while (false)

#endif // TESTS_GATEWAYPROCESS_H
