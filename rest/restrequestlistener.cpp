#include "restrequestlistener.h"

RESTRequestListener::RESTRequestListener(const QString &pathPrefix, QObject *parent)
    : QObject(parent)
    , m_pathPrefix(pathPrefix)
{
}

RESTRequestListener::~RESTRequestListener() = default;
