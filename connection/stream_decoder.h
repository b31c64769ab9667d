#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>

namespace nuvra::connection {

namespace detail {
// Where a number stands after its last byte.
enum class Number : char { None, Minus, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
} // namespace detail

// Cuts a byte stream of JSON values written back to back into complete values.
//
// Bytes are scanned once, as they arrive: the scanner tracks strings, escapes and nesting
// and remembers where it stopped, so a value that arrives in many reads is not re-read
// from its start each time. Each complete top-level value is parsed once. Inside brackets,
// string text and the bytes between strings are skimmed 64 at a time where the processor
// can (AVX2 or AVX-512).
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

    bool failed() const { return !_error.isEmpty(); }
    QString error() const { return _error; }

    // Bytes held for a value not yet complete.
    qsizetype buffered() const { return _buffer.size(); }

    void reset();

private:
    enum class State : char {
        Between,  // between values: white space, or the first byte of the next
        Scalar,   // a top-level number or literal
        String,   // inside a string
        Escape,   // after a backslash in a string
        Brackets, // inside brackets, outside strings
    };
    struct Scan; // the bytes of one feed and where their values go

    qsizetype _step(Scan& s, qsizetype i); // the function of the current state
    qsizetype _between(Scan& s, qsizetype i);
    qsizetype _scalar(Scan& s, qsizetype i);
    qsizetype _string(Scan& s, qsizetype i);
    qsizetype _escape(Scan& s, qsizetype i);
    qsizetype _brackets(Scan& s, qsizetype i);
    qsizetype _skim(Scan& s, qsizetype i);
    bool _number_ended(Scan& s, qsizetype& i);
    void _complete(Scan& s, qsizetype end);
    void _keep_tail(QByteArrayView bytes, bool in_place, qsizetype consumed);
    void _parse(const QByteArray& slice, const Sink& out);
    void _fail(const QString& why);

    qsizetype _max_buffer;
    QByteArray _buffer;
    qsizetype _pos = 0;         // next byte to scan in _buffer
    qsizetype _value_start = 0; // start of the value being scanned, outside Between
    QByteArray _nesting;        // closers of the open brackets of the current value
    State _state = State::Between;
    detail::Number _number = detail::Number::None; // inside a number, in Scalar or Brackets
    bool _bom = false;                             // a raw U+FEFF in a string of the current value
    QString _error;
};

// Parses exactly one JSON value with optional white space around it. Returns false
// and sets *error when the text is anything else.
bool parse_one(QByteArrayView bytes, QJsonValue* value, QString* error);

} // namespace nuvra::connection
