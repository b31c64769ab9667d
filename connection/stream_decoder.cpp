#include "stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace nuvra::wire {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_scalar_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '+' || c == '-' || c == '.';
}

} // namespace

StreamDecoder::StreamDecoder(qsizetype max_buffer) : max_buffer_(max_buffer) {}

void StreamDecoder::reset()
{
    *this = StreamDecoder(max_buffer_);
}

void StreamDecoder::fail(const QString& why)
{
    error_ = why;
    buffer_.clear();
    pos_ = 0;
    value_start_ = -1;
}

// Advances the scanner by one byte. Validates UTF-8 everywhere (a character cut at the
// end of a read simply waits for its continuation) and follows strings and nesting just
// far enough to know where each top-level value ends; the JSON parser checks the rest.
bool StreamDecoder::scan_byte(unsigned char c)
{
    if (utf8_left_ > 0) {
        if (c < utf8_lo_ || c > utf8_hi_) {
            fail(QStringLiteral("invalid UTF-8"));
            return false;
        }
        --utf8_left_;
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xBF;
        return true;
    }
    if (c >= 0x80) {
        if (!in_string_) {
            fail(c < 0xC2 || c > 0xF4 ? QStringLiteral("invalid UTF-8")
                                      : QStringLiteral("invalid JSON: character outside a string"));
            return false;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            utf8_left_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            utf8_left_ = 2;
            if (c == 0xE0)
                utf8_lo_ = 0xA0; // no overlong forms
            else if (c == 0xED)
                utf8_hi_ = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            utf8_left_ = 3;
            if (c == 0xF0)
                utf8_lo_ = 0x90;
            else if (c == 0xF4)
                utf8_hi_ = 0x8F; // nothing above U+10FFFF
        } else {
            fail(QStringLiteral("invalid UTF-8"));
            return false;
        }
        escape_ = false;
        return true;
    }

    if (in_string_) {
        if (escape_) {
            escape_ = false;
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '"') {
            in_string_ = false;
        } else if (c < 0x20) {
            fail(QStringLiteral("invalid JSON: control character in a string"));
            return false;
        }
        return true;
    }

    switch (c) {
    case '"': in_string_ = true; break;
    case '{': nesting_.append('}'); break;
    case '[': nesting_.append(']'); break;
    case '}':
    case ']':
        if (nesting_.isEmpty() || nesting_.back() != char(c)) {
            fail(QStringLiteral("invalid JSON: unbalanced '%1'").arg(QChar(c)));
            return false;
        }
        nesting_.chop(1);
        break;
    default: break;
    }
    return true;
}

void StreamDecoder::finish_value(qsizetype end, QList<QJsonValue>& out)
{
    const QByteArray slice =
        QByteArray::fromRawData(buffer_.constData() + value_start_, end - value_start_);
    value_start_ = -1;
    QJsonParseError err{};
    if (slice.front() == '{' || slice.front() == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(slice, &err);
        if (err.error != QJsonParseError::NoError) {
            fail(QStringLiteral("invalid JSON: ") + err.errorString());
            return;
        }
        out.append(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        return;
    }
    // QJsonDocument holds only objects and arrays; parse a bare value as an array element.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + slice + ']', &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        fail(QStringLiteral("invalid JSON: ") + err.errorString());
        return;
    }
    out.append(doc.array().first());
}

QList<QJsonValue> StreamDecoder::feed(QByteArrayView bytes)
{
    QList<QJsonValue> out;
    if (failed())
        return out;
    buffer_.append(bytes.data(), bytes.size());

    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.constData());
    const qsizetype n = buffer_.size();
    qsizetype consumed = 0; // bytes before this offset are decoded and can go
    for (qsizetype i = pos_; i < n; ++i) {
        const unsigned char c = data[i];
        if (value_start_ < 0) {
            if (is_space(c)) {
                consumed = i + 1;
                continue;
            }
            value_start_ = i;
            if (c == '{' || c == '[' || c == '"') {
                scan_byte(c);
            } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
                in_scalar_ = true;
            } else {
                fail(QStringLiteral("invalid JSON: unexpected '%1'")
                         .arg(c < 0x80 ? QString(QChar(c)) : QStringLiteral("\\x%1").arg(c, 2, 16)));
                return out;
            }
            continue;
        }
        if (in_scalar_) {
            if (is_scalar_byte(c))
                continue;
            // A bare number or literal ends at the first byte that cannot belong to it.
            in_scalar_ = false;
            finish_value(i, out);
            if (failed())
                return out;
            consumed = i;
            --i; // the byte starts whatever follows
            continue;
        }
        // Fast path through the plain ASCII bytes of a string.
        if (in_string_ && !escape_ && utf8_left_ == 0) {
            while (i < n && data[i] >= 0x20 && data[i] < 0x80 && data[i] != '"' && data[i] != '\\')
                ++i;
            if (i == n)
                break;
        }
        if (!scan_byte(data[i]))
            return out;
        if (!in_string_ && nesting_.isEmpty() && utf8_left_ == 0) {
            finish_value(i + 1, out);
            if (failed())
                return out;
            consumed = i + 1;
        }
    }
    pos_ = n;

    // Drop what is decoded once per feed, so many values in one read cost one move.
    buffer_.remove(0, consumed);
    pos_ -= consumed;
    if (value_start_ >= 0)
        value_start_ -= consumed;
    if (buffer_.size() > max_buffer_)
        fail(QStringLiteral("message too large (over %1 bytes)").arg(max_buffer_));
    return out;
}

bool parse_one(QByteArrayView bytes, QJsonValue* value, QString* error)
{
    StreamDecoder decoder(bytes.size() + 1);
    QList<QJsonValue> values = decoder.feed(bytes);
    // The space ends a bare number, which would otherwise wait for more digits.
    values += decoder.feed(" ");
    QString why;
    if (decoder.failed())
        why = decoder.error();
    else if (decoder.buffered() > 0)
        why = QStringLiteral("incomplete JSON");
    else if (values.isEmpty())
        why = QStringLiteral("no JSON value");
    else if (values.size() > 1)
        why = QStringLiteral("extra data after the JSON value");
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return false;
    }
    if (value)
        *value = values.first();
    return true;
}

} // namespace nuvra::wire
