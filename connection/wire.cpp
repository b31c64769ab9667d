#include "connection/wire.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <array>
#include <cmath>
#include <cstddef>

namespace nuvra::connection {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(QByteArray& out, char16_t unit) {
    const char esc[] = {'\\',
                        'u',
                        kHex[(unit >> 12) & 0xF],
                        kHex[(unit >> 8) & 0xF],
                        kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
    out.append(esc, sizeof esc);
}

// Picks one to four bytes by the code point's range; for example, U+00E9 is below 0x800, so it
// becomes 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9.
void append_utf8(QByteArray& out, char32_t cp) {
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

// The escape letter of each character that has a short escape; 0 for the others.
constexpr std::array<char, 0x80> kShortEscape = [] {
    std::array<char, 0x80> table{};
    // The loop steps by two and stops before the terminating NUL, so it fills exactly seven
    // entries.
    constexpr char pairs[] = "\"\"\\\\\nn\rr\tt\bb\ff"; // a character, then its letter
    for (std::size_t i = 0; i + 1 < sizeof pairs; i += 2)
        table[std::size_t(pairs[i])] = pairs[i + 1];
    return table;
}();

void append_string(QByteArray& out, QStringView text, Form form) {
    out.append('"');
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        // Short escapes are tested first, so '"' and '\\' never reach the plain ASCII branch
        // below.
        if (u < 0x80 && kShortEscape[u] != 0) {
            const char esc[] = {'\\', kShortEscape[u]};
            out.append(esc, sizeof esc);
            continue;
        }
        if (u < 0x20) {
            append_u_escape(out, u);
            continue;
        }
        // Bytes 0x20 to 0x7E go out as themselves, while DEL (0x7F) falls through: the Ascii form
        // escapes it and the Utf8 form writes it as its one UTF-8 byte.
        if (u < 0x7F) {
            out.append(char(u));
            continue;
        }
        char32_t cp = u;
        char16_t low = 0;
        // A valid pair consumes both units; for example, D83D followed by DE00 becomes U+1F600.
        if (QChar::isHighSurrogate(u) && i + 1 < n &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            low = text[++i].unicode();
            cp = QChar::surrogateToUcs4(u, low);
        } else if (QChar::isSurrogate(u)) {
            // A lone surrogate is a UTF-16 unit but no character. The ASCII-only form
            // escapes units, so it keeps it; UTF-8 cannot hold it at all, so that form
            // writes the replacement character, what a reader would make of it at best.
            if (form == Form::Ascii) {
                append_u_escape(out, u);
                continue;
            }
            cp = 0xFFFD;
        }
        if (form == Form::Ascii) {
            if (cp > 0xFFFF) {
                append_u_escape(out, u);
                append_u_escape(out, low);
            } else {
                append_u_escape(out, char16_t(cp));
            }
        } else {
            append_utf8(out, cp);
        }
    }
    out.append('"');
}

void append_value(QByteArray& out, const QJsonValue& value, Form form);

void append_number(QByteArray& out, double d) {
    // NaN and the infinities have no JSON form, so they become null.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // Integers are written without a fraction, as every JSON writer does for them.
    if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        out.append(QByteArray::number(qint64(d)));
        return;
    }
    out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
}

// One "key: value" member, after a ", " unless it is the first.
void append_member(QByteArray& out, bool first, QStringView key, const QJsonValue& value,
                   Form form) {
    if (!first)
        out.append(", ", 2);
    append_string(out, key, form);
    out.append(": ", 2);
    append_value(out, value, form);
}

void append_value(QByteArray& out, const QJsonValue& value, Form form) {
    switch (value.type()) {
    case QJsonValue::Null:
    // An undefined value is written like null, so every value type yields valid JSON.
    case QJsonValue::Undefined:
        out.append("null");
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double:
        append_number(out, value.toDouble());
        break;
    case QJsonValue::String:
        append_string(out, value.toString(), form);
        break;
    case QJsonValue::Array: {
        out.append('[');
        bool first = true;
        for (const QJsonValue& v : value.toArray()) {
            if (!first)
                out.append(", ", 2);
            first = false;
            append_value(out, v, form);
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject obj = value.toObject();
        out.append('{');
        // The first member is found by comparing the iterator with begin(), and keys follow
        // QJsonObject's order.
        for (auto it = obj.begin(); it != obj.end(); ++it)
            append_member(out, it == obj.begin(), it.key(), it.value(), form);
        out.append('}');
        break;
    }
    }
}

} // namespace

QByteArray write(const Message& message, Form form) {
    QByteArray out;
    out.reserve(64);
    out.append('{');
    // The first member is found by address. An empty message never enters the loop and gives "{}".
    for (const Member& m : message)
        append_member(out, &m == &message.front(), m.first, m.second, form);
    out.append('}');
    return out;
}

QByteArray write_value(const QJsonValue& value, Form form) {
    QByteArray out;
    append_value(out, value, form);
    return out;
}

QByteArray write_string(QStringView text, Form form) {
    QByteArray out;
    // Allows for the two quotes plus one byte per unit; escapes and multibyte characters grow the
    // array past this.
    out.reserve(text.size() + 2);
    append_string(out, text, form);
    return out;
}

} // namespace nuvra::connection
