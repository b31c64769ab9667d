#include "stream_decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <array>
#include <cstdint>
#include <cstring>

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

void StreamDecoder::finish_value(qsizetype end, const Sink& out)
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
        out(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
        return;
    }
    // QJsonDocument holds only objects and arrays; parse a bare value as an array element.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + slice + ']', &err);
    if (err.error != QJsonParseError::NoError || doc.array().size() != 1) {
        fail(QStringLiteral("invalid JSON: ") + err.errorString());
        return;
    }
    out(doc.array().first());
}

namespace {

// True when none of the eight bytes at p is a quote, a backslash or a control, tested
// a word at a time: most of a message is string text.
bool plain_word(const unsigned char* p)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return !(has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | below_space);
}

// Bytes that matter to the scanner inside a value but outside strings.
constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (int c : {'"', '{', '}', '[', ']'})
        t[c] = true;
    for (int c = 0x80; c < 256; ++c)
        t[c] = true;
    return t;
}();

// String bytes the scanner can pass over: everything but the quote, the backslash and
// controls. UTF-8 inside strings is checked by the parser once the value is complete
// (it rejects invalid, overlong and surrogate forms); the scanner checks it only where
// it has to stop byte by byte, so a fault is still found no later than completion.
constexpr auto kStringText = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; ++c)
        t[c] = c != '"' && c != '\\';
    return t;
}();

} // namespace

QList<QJsonValue> StreamDecoder::feed(QByteArrayView bytes)
{
    QList<QJsonValue> out;
    feed(bytes, [&out](QJsonValue&& v) { out.append(std::move(v)); });
    return out;
}

void StreamDecoder::feed(QByteArrayView bytes, const Sink& out)
{
    if (failed())
        return;
    buffer_.append(bytes.data(), bytes.size());

    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.constData());
    const qsizetype n = buffer_.size();
    qsizetype consumed = 0; // bytes before this offset are decoded and can go
    qsizetype i = pos_;
    while (i < n) {
        const unsigned char c = data[i];
        if (value_start_ < 0) {
            if (is_space(c)) {
                consumed = ++i;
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
                return;
            }
            ++i;
            continue;
        }
        if (in_scalar_) {
            if (is_scalar_byte(c)) {
                ++i;
                continue;
            }
            // A bare number or literal ends at the first byte that cannot belong to it;
            // that byte then starts whatever follows.
            in_scalar_ = false;
            finish_value(i, out);
            if (failed())
                return;
            consumed = i;
            continue;
        }
        // Fast paths: the bulk of a value is string text or plain punctuation.
        if (utf8_left_ == 0 && !escape_) {
            if (in_string_) {
                while (i + 8 <= n && plain_word(data + i))
                    i += 8;
                while (i < n && kStringText[data[i]])
                    ++i;
            } else {
                while (i < n && !kStructural[data[i]])
                    ++i;
            }
            if (i == n)
                break;
        }
        if (!scan_byte(data[i]))
            return;
        ++i;
        if (!in_string_ && nesting_.isEmpty() && utf8_left_ == 0) {
            finish_value(i, out);
            if (failed())
                return;
            consumed = i;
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
    return;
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
