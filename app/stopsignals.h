#ifndef APP_STOPSIGNALS_H
#define APP_STOPSIGNALS_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into the signal stopRequested() on the event loop (and, when asked,
// SIGHUP into reloadRequested()), through a socket
// pair that the signal handler writes to (a handler may do almost nothing else safely). A
// second signal while a stop is under way ends the process at once, killed by that signal.
// There is one per process: the handler reaches it through static data. The destructor puts
// the default handlers back.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // False when the socket pair or a handler could not be set up; errorString() says why.
    bool isValid() const { return m_valid; }
    QString errorString() const { return m_errorString; }

    // From now on SIGHUP says reloadRequested() instead of ending the process. False when the
    // handler could not be set up; errorString() says why.
    bool handleReloads();

    // "SIGTERM" or "SIGINT" for a number stopRequested() gave.
    static const char *signalName(int number);

signals:
    void stopRequested(int number);
    void reloadRequested();

private slots:
    void readSignal();

private:
    Q_DISABLE_COPY(StopSignals)

    QSocketNotifier *m_notifier = nullptr;
    bool m_valid = false;
    bool m_reloads = false;
    QString m_errorString;
};

#endif // APP_STOPSIGNALS_H
