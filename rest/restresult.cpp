/*
 * Keeps an answer's body as either bytes or a device: setting one drops the other, and a replaced
 * device is deleted.
 */
#include "restresult.h"

#include <QIODevice>

RESTResult::RESTResult(QObject *parent)
    : QObject(parent)
{
}

RESTResult::~RESTResult() = default;

void RESTResult::setBody(const QByteArray &body)
{
    m_body = body;
    m_bodyDevice.reset();
}

void RESTResult::setBody(QString text)
{
    setBody(text.toUtf8());
}

void RESTResult::setBody(QIODevice *body)
{
    m_body.clear();
    m_bodyDevice.reset(body);
}
