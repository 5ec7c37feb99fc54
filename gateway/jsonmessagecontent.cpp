/*
 * Default hooks that do nothing, so the object and the content stay unchanged.
 */
#include "jsonmessagecontent.h"

JsonMessageContent::~JsonMessageContent() = default;

void JsonMessageContent::write(QJsonObject &) const { }

void JsonMessageContent::read(const QJsonObject &) { }
