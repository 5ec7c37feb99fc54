#include "stopsignals.h"

#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Written by the handler, read on the event loop. -1 while no StopSignals exists.
int writeEnd = -1;
int readEnd = -1;
volatile sig_atomic_t stopping = 0;
// A reload byte is in the pair, not read yet: more SIGHUPs meanwhile make the same one reload.
volatile sig_atomic_t reloadPending = 0;

constexpr int HandledSignals[] = { SIGTERM, SIGINT };

// SIGHUP, once asked for: only says so; it never stops anything.
extern "C" void handleReloadSignal(int number)
{
    if (reloadPending)
        return;
    reloadPending = 1;
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

extern "C" void handleStopSignal(int number)
{
    if (stopping) {
        // The operator insists: end now, as the signal's default action would.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    stopping = 1;
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    // The pair holds at most a reload byte at this point, so this one fits.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (writeEnd >= 0) {
        qWarning("StopSignals::StopSignals() one is already installed");
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        m_errorString = qt_error_string(errno);
        return;
    }
    writeEnd = pair[0];
    readEnd = pair[1];
    stopping = 0;
    m_notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);

    struct sigaction action = {};
    action.sa_handler = handleStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls the database drivers are blocked in go on after the handler.
    action.sa_flags = SA_RESTART;
    for (const int number : HandledSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            m_errorString = qt_error_string(errno);
            return;
        }
    }
    m_valid = true;
}

StopSignals::~StopSignals()
{
    if (readEnd < 0 || !m_notifier)
        return;
    for (const int number : HandledSignals)
        ::signal(number, SIG_DFL);
    if (m_reloads)
        ::signal(SIGHUP, SIG_DFL);
    delete m_notifier;
    ::close(writeEnd);
    ::close(readEnd);
    writeEnd = -1;
    readEnd = -1;
}

bool StopSignals::handleReloads()
{
    if (!m_valid)
        return false;
    struct sigaction action = {};
    action.sa_handler = handleReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &action, nullptr) != 0) {
        m_errorString = qt_error_string(errno);
        return false;
    }
    m_reloads = true;
    return true;
}

const char *StopSignals::signalName(int number)
{
    return number == SIGINT ? "SIGINT" : "SIGTERM";
}

void StopSignals::readSignal()
{
    char byte = 0;
    if (::read(readEnd, &byte, 1) != 1)
        return;
    if (byte == SIGHUP) {
        reloadPending = 0;
        emit reloadRequested();
    } else
        emit stopRequested(byte);
}
