#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>

namespace nuvra::wire {

namespace detail {
// Where a number stands after its last byte.
enum class Number : char { None, Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
} // namespace detail

// Cuts a byte stream of JSON values written back to back into complete values.
//
// Bytes are scanned once, as they arrive: the scanner tracks strings, escapes and nesting
// and remembers where it stopped, so a value that arrives in many reads is not re-read
// from its start each time. Each complete top-level value is parsed once, UTF-8 checked
// with it.
class StreamDecoder {
public:
    // Undecoded bytes beyond this end the stream: a peer cannot make us hold more.
    static constexpr qsizetype kMaxBuffer = 16 * 1024 * 1024;

    explicit StreamDecoder(qsizetype max_buffer = kMaxBuffer);

    // Appends bytes and returns the values they complete, in order. After an error
    // (invalid UTF-8, broken syntax, the bound passed) it returns nothing more; the
    // values completed before the fault are still returned by the failing call.
    QList<QJsonValue> feed(QByteArrayView bytes);

    // The same, handing each value to the sink as soon as it is complete.
    using Sink = std::function<void(QJsonValue&&)>;
    void feed(QByteArrayView bytes, const Sink& sink);

    bool failed() const { return !error_.isEmpty(); }
    QString error() const { return error_; }

    // Bytes held for a value not yet complete.
    qsizetype buffered() const { return buffer_.size(); }

    void reset();

private:
    void fail(const QString& why);
    void finish_value(QByteArrayView text, qsizetype end, const Sink& out);
    void finish_parsed(const QByteArray& slice, const Sink& out);

    qsizetype max_buffer_;
    QByteArray buffer_;
    qsizetype pos_ = 0;          // next byte to scan in buffer_
    qsizetype value_start_ = -1; // start of the value being scanned, -1 between values
    QByteArray nesting_;         // open brackets of the current value
    bool in_string_ = false;
    bool escape_ = false;                          // the next byte is escaped
    bool in_scalar_ = false;                       // a top-level number or literal
    detail::Number number_ = detail::Number::None; // inside a number
    bool bom_ = false;                             // a raw U+FEFF in a string of the current value
    QString error_;
};

// Parses exactly one JSON value with optional white space around it. Returns false
// and sets *error when the text is anything else.
bool parse_one(QByteArrayView bytes, QJsonValue* value, QString* error);

} // namespace nuvra::wire
