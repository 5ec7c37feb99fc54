#include "restresult.h"

RESTResult::RESTResult(QObject *parent)
    : QObject(parent)
{
}

RESTResult::~RESTResult() = default;

void RESTResult::setBody(QString text)
{
    m_body = text.toUtf8();
}
