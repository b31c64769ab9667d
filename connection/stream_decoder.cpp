#include "connection/stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuvra::connection {
namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_scalar_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

using detail::Number;

// A number as RFC 8259 writes it, a byte at a time: Qt's parser also takes "1.", ".5" and
// "2.e3", so the grammar is followed here. None when c cannot continue the number.
Number number_after(Number s, unsigned char c) {
    const bool e = c == 'e' || c == 'E';
    switch (s) {
    case Number::None:
        return c == '-'      ? Number::Minus
               : c == '0'    ? Number::Zero
               : is_digit(c) ? Number::Int
                             : Number::None;
    case Number::Minus:
        return c == '0' ? Number::Zero : is_digit(c) ? Number::Int : Number::None;
    case Number::Zero:
        return c == '.' ? Number::Dot : e ? Number::Exp : Number::None;
    case Number::Int:
        return is_digit(c) ? Number::Int : c == '.' ? Number::Dot : e ? Number::Exp : Number::None;
    case Number::Dot:
        return is_digit(c) ? Number::Frac : Number::None;
    case Number::Frac:
        return is_digit(c) ? Number::Frac : e ? Number::Exp : Number::None;
    case Number::Exp:
        return is_digit(c)            ? Number::ExpDigits
               : c == '+' || c == '-' ? Number::ExpSign
                                      : Number::None;
    case Number::ExpSign:
    case Number::ExpDigits:
        return is_digit(c) ? Number::ExpDigits : Number::None;
    }
    return Number::None;
}

// A number may end where it stands in these states. It must end at a byte that cannot
// belong to a scalar at all: "01", "1.5.3" or "12true" are broken, not two values.
bool number_ends_at(Number s, unsigned char c) {
    return (s == Number::Zero || s == Number::Int || s == Number::Frac || s == Number::ExpDigits) &&
           !is_scalar_byte(c);
}

enum class Utf8 { Ok, Cut, Bad };

// Checks the multi-byte characters from i up to the next ASCII byte, moving i past them.
// A character cut short by the end of the bytes (and valid as far as it goes) leaves i at
// its first byte: the next read completes it. Sets *bom on a U+FEFF.
Utf8 check_utf8(const unsigned char* data, qsizetype& i, qsizetype n, bool* bom) {
    // With room for the longest character, no byte can run out: the common case, unrolled.
    while (i + 4 <= n && data[i] >= 0x80) {
        const unsigned char c = data[i], c1 = data[i + 1];
        if (c < 0xE0) {
            if (c < 0xC2 || (c1 & 0xC0) != 0x80)
                return Utf8::Bad;
            i += 2;
            continue;
        }
        const unsigned char c2 = data[i + 2];
        if (c < 0xF0) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80)
                return Utf8::Bad;
            if (c == 0xEF && c1 == 0xBB && c2 == 0xBF)
                *bom = true;
            i += 3;
            continue;
        }
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (c > 0xF4 || c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (data[i + 3] & 0xC0) != 0x80)
            return Utf8::Bad;
        i += 4;
    }
    while (i < n && data[i] >= 0x80) {
        const unsigned char c = data[i];
        int more = 0;
        unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return Utf8::Bad;
        }
        for (int k = 1; k <= more; ++k) {
            if (i + k == n)
                return Utf8::Cut;
            if (data[i + k] < lo || data[i + k] > hi)
                return Utf8::Bad;
            lo = 0x80;
            hi = 0xBF;
        }
        if (c == 0xEF && data[i + 1] == 0xBB && data[i + 2] == 0xBF)
            *bom = true;
        i += more + 1;
    }
    return Utf8::Ok;
}

} // namespace

namespace {

// Offset of the first quote, backslash, control or non-ASCII byte at or after i, or n.
// Sixteen bytes at a time: most of a message is string text.
qsizetype next_string_special(const unsigned char* data, qsizetype i, qsizetype n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // A byte's top bit is set when it matches, or when it is not ASCII.
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v), v));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + __builtin_ctz(unsigned(mask));
    }
#endif
    while (i < n && data[i] >= 0x20 && data[i] < 0x80 && data[i] != '"' && data[i] != '\\')
        ++i;
    return i;
}

// Bytes that matter inside a value but outside strings. Non-ASCII bytes are among them:
// outside a string they are an error; so are '.' and '+' outside a number.
constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '{', '}', '[', ']', '-', '+', '.'})
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 0x80; c < 256; ++c)
        t[c] = true;
    return t;
}();

// What may follow a backslash in a JSON string.
constexpr auto kEscapable = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't', 'u'})
        t[c] = true;
    return t;
}();

QString describe_byte(unsigned char c) {
    if (c >= 0x80) {
        return c < 0xC2 || c > 0xF4 ? QStringLiteral("invalid UTF-8")
                                    : QStringLiteral("invalid JSON: text outside a string");
    }
    return QStringLiteral("invalid JSON: unexpected '%1'").arg(QChar(c));
}

} // namespace

struct StreamDecoder::Scan {
    QByteArrayView text;
    const unsigned char* data;
    qsizetype n;
    const Sink& out;
    qsizetype consumed = 0; // bytes before this offset are decoded and can go
    bool wait = false;      // stop before the end: a character the next read completes
};

StreamDecoder::StreamDecoder(qsizetype max_buffer)
    : _max_buffer(max_buffer) {}

void StreamDecoder::reset() {
    *this = StreamDecoder(_max_buffer);
}

void StreamDecoder::_fail(const QString& why) {
    _error = why;
    _buffer.clear();
    _pos = 0;
    _state = State::Between;
    _number = Number::None;
}

QList<QJsonValue> StreamDecoder::feed(QByteArrayView bytes) {
    QList<QJsonValue> out;
    feed(bytes, [&out](QJsonValue&& v) { out.append(std::move(v)); });
    return out;
}

// Finds where each top-level value ends, following strings, escapes and nesting just far
// enough for that, and checks on the way what Qt's parser would let through or see only
// once the value is complete: UTF-8 in strings, escapes and the grammar of numbers. The
// parser checks everything else when the value is complete. The scan resumes where the
// last read stopped, so every byte is looked at once.
void StreamDecoder::feed(QByteArrayView bytes, const Sink& out) {
    if (failed())
        return;
    // With nothing held over, scan the read where it lies and keep only its unfinished
    // tail: most reads hold whole messages, and copying them first would double the cost.
    const bool in_place = _buffer.isEmpty();
    if (!in_place) {
        // A large value arrives read by read. Doubling ahead lets the allocator move the
        // block without copying; QByteArray's own growth on append copies it each time.
        if (_buffer.capacity() - _buffer.size() < bytes.size())
            _buffer.reserve(std::max(2 * _buffer.capacity(), _buffer.size() + bytes.size()));
        _buffer.append(bytes.data(), bytes.size());
    }
    const QByteArrayView text = in_place ? bytes : QByteArrayView(_buffer);
    Scan s{text, reinterpret_cast<const unsigned char*>(text.data()), text.size(), out};

    qsizetype i = _pos;
    while (i < s.n && !s.wait) {
        switch (_state) {
        case State::Between:
            i = _between(s, i);
            break;
        case State::Scalar:
            i = _scalar(s, i);
            break;
        case State::String:
            i = _string(s, i);
            break;
        case State::Escape:
            i = _escape(s, i);
            break;
        case State::Brackets:
            i = _brackets(s, i);
            break;
        }
        if (failed())
            return;
    }
    _pos = i; // the end, or the first byte of a character the next read completes
    _keep_tail(bytes, in_place, s.consumed);
}

qsizetype StreamDecoder::_between(Scan& s, qsizetype i) {
    while (i < s.n && is_space(s.data[i]))
        ++i;
    s.consumed = i;
    if (i == s.n)
        return i;
    const unsigned char c = s.data[i];
    _value_start = i;
    if (c == '{' || c == '[') {
        _nesting.append(c == '{' ? '}' : ']');
        _state = State::Brackets;
    } else if (c == '"') {
        _state = State::String;
    } else if (c == '-' || is_digit(c)) {
        _number = number_after(Number::None, c);
        _state = State::Scalar;
    } else if (c == 't' || c == 'f' || c == 'n') {
        _state = State::Scalar;
    } else {
        _fail(describe_byte(c));
    }
    return i + 1;
}

// Moves i past the number's bytes; true when the number has ended before the byte at i.
bool StreamDecoder::_number_ended(Scan& s, qsizetype& i) {
    for (; i < s.n; ++i) {
        const Number next = number_after(_number, s.data[i]);
        if (next == Number::None) {
            if (!number_ends_at(_number, s.data[i])) {
                _fail(QStringLiteral("invalid JSON: malformed number"));
                return false;
            }
            _number = Number::None;
            return true;
        }
        _number = next;
    }
    return false;
}

// A bare number or literal ends at the first byte that cannot belong to it; that byte
// then starts whatever follows. The parser checks a literal's letters.
qsizetype StreamDecoder::_scalar(Scan& s, qsizetype i) {
    if (_number != Number::None) {
        if (_number_ended(s, i))
            _complete(s, i);
        return i;
    }
    while (i < s.n && is_scalar_byte(s.data[i]))
        ++i;
    if (i < s.n)
        _complete(s, i);
    return i;
}

qsizetype StreamDecoder::_string(Scan& s, qsizetype i) {
    for (;;) {
        i = next_string_special(s.data, i, s.n);
        if (i == s.n)
            return i;
        const unsigned char c = s.data[i];
        if (c >= 0x80) {
            // Checked as it arrives: a bad byte ends the stream now, not when (or if) the
            // value around it completes.
            const Utf8 checked = check_utf8(s.data, i, s.n, &_bom);
            if (checked == Utf8::Bad)
                _fail(QStringLiteral("invalid UTF-8"));
            else if (checked == Utf8::Cut)
                s.wait = true;
            else
                continue;
            return i;
        }
        ++i;
        if (c == '\\') {
            _state = State::Escape;
        } else if (c == '"') {
            if (_nesting.isEmpty())
                _complete(s, i);
            else
                _state = State::Brackets;
        } else {
            _fail(QStringLiteral("invalid JSON: control character in a string"));
        }
        return i;
    }
}

// Qt's parser takes any byte after a backslash as itself, so a stray byte, even one that
// is no UTF-8, would slip through it: check here. After \u, the hex digits are string
// text, checked by the parser.
qsizetype StreamDecoder::_escape(Scan& s, qsizetype i) {
    const unsigned char c = s.data[i];
    if (!kEscapable[c]) {
        _fail(c >= 0x80 ? QStringLiteral("invalid UTF-8")
                        : QStringLiteral("invalid JSON: bad escape"));
        return i;
    }
    _state = State::String;
    return i + 1;
}

qsizetype StreamDecoder::_brackets(Scan& s, qsizetype i) {
    for (;;) {
        if (_number != Number::None && !_number_ended(s, i))
            return i;
        while (i < s.n && !kStructural[s.data[i]])
            ++i;
        if (i == s.n)
            return i;
        const unsigned char c = s.data[i++];
        switch (c) {
        case '"':
            // Most strings end inside the brackets: scan them from here, not through feed.
            _state = State::String;
            i = _string(s, i);
            if (_state != State::Brackets || s.wait || failed())
                return i;
            break;
        case '{':
            _nesting.append('}');
            break;
        case '[':
            _nesting.append(']');
            break;
        case '}':
        case ']':
            if (_nesting.back() != char(c)) {
                _fail(QStringLiteral("invalid JSON: unbalanced '%1'").arg(QChar(c)));
                return i;
            }
            _nesting.chop(1);
            if (_nesting.isEmpty()) {
                _complete(s, i);
                return i;
            }
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            _number = number_after(Number::None, c);
            break;
        default:
            _fail(describe_byte(c));
            return i;
        }
    }
}

void StreamDecoder::_complete(Scan& s, qsizetype end) {
    _state = State::Between;
    s.consumed = end;
    // No value may be larger than the bound, however it was cut into reads: otherwise
    // one that completes within a single read would pass where a slower one fails.
    if (end - _value_start > _max_buffer) {
        _fail(QStringLiteral("message too large (over %1 bytes)").arg(_max_buffer));
        return;
    }
    const QByteArray slice =
        QByteArray::fromRawData(s.text.data() + _value_start, end - _value_start);
    // Qt's parser drops a U+FEFF written as itself inside a string, taking it for a byte
    // order mark; as an escape it keeps it. Outside strings the scanner refuses every
    // non-ASCII byte, so each one is inside a string.
    if (std::exchange(_bom, false)) {
        QByteArray escaped = slice;
        escaped.replace("\xEF\xBB\xBF", "\\ufeff");
        return _parse(escaped, s.out);
    }
    _parse(slice, s.out);
}

void StreamDecoder::_parse(const QByteArray& slice, const Sink& out) {
    QJsonParseError err{};
    if (slice.front() == '{' || slice.front() == '[') {
        const QJsonDocument doc = QJsonDocument::fromJson(slice, &err);
        if (err.error != QJsonParseError::NoError) {
            _fail(QStringLiteral("invalid JSON: ") + err.errorString());
            return;
        }
        out(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        return;
    }
    // QJsonDocument holds only objects and arrays; parse a bare value as an array element.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + slice + ']', &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        _fail(QStringLiteral("invalid JSON: ") + err.errorString());
        return;
    }
    out(doc.array().first());
}

// Drops what is decoded once per feed, so many values in one read cost one move.
void StreamDecoder::_keep_tail(QByteArrayView bytes, bool in_place, qsizetype consumed) {
    if (in_place)
        _buffer = bytes.sliced(consumed).toByteArray();
    else
        _buffer.remove(0, consumed);
    _pos -= consumed;
    _value_start -= consumed;
    if (_buffer.size() > _max_buffer)
        _fail(QStringLiteral("message too large (over %1 bytes)").arg(_max_buffer));
}

bool parse_one(QByteArrayView bytes, QJsonValue* value, QString* error) {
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

} // namespace nuvra::connection
