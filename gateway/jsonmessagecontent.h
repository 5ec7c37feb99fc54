#ifndef GATEWAY_JSONMESSAGECONTENT_H
#define GATEWAY_JSONMESSAGECONTENT_H

class QJsonObject;

// Base of message contents that are written to and read from a JSON object.
class JsonMessageContent
{
public:
    JsonMessageContent() = default;
    JsonMessageContent(const JsonMessageContent &) = default;
    JsonMessageContent &operator=(const JsonMessageContent &) = default;
    virtual ~JsonMessageContent();

    virtual void write(QJsonObject &json) const;
    virtual void read(const QJsonObject &json);
};

#endif // GATEWAY_JSONMESSAGECONTENT_H
