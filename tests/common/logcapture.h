#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Keeps a copy of every log message while it exists and passes each one on to the handler it
// replaced (the test framework's, so QTest::ignoreMessage keeps working). For checks that a text
// never reaches the log; QTest::ignoreMessage pins texts that must come. Messages may come from
// any thread (database connections log on their own).
class LogCapture
{
public:
    LogCapture()
        : m_previous(qInstallMessageHandler(&LogCapture::handle))
        , m_outer(s_current)
    {
        s_current = this;
    }
    ~LogCapture()
    {
        s_current = m_outer;
        qInstallMessageHandler(m_previous);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList messages() const
    {
        const QMutexLocker lock(&s_mutex);
        return m_messages;
    }
    // The warnings, critical and fatal messages only.
    QStringList warnings() const
    {
        const QMutexLocker lock(&s_mutex);
        return m_warnings;
    }

    // The messages containing the text, one per line, for a failure message.
    QString linesContaining(const QString &text) const
    {
        return messages().filter(text).join(QLatin1Char('\n'));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QMutexLocker lock(&s_mutex);
        LogCapture *capture = s_current;
        capture->m_messages.append(message);
        if (type != QtDebugMsg && type != QtInfoMsg)
            capture->m_warnings.append(message);
        const QtMessageHandler previous = capture->m_previous;
        lock.unlock();
        previous(type, context, message);
    }

    QtMessageHandler m_previous;
    LogCapture *m_outer;
    QStringList m_messages;
    QStringList m_warnings;
    static inline LogCapture *s_current = nullptr;
    static inline QMutex s_mutex;
};

#endif // TESTS_LOGCAPTURE_H
