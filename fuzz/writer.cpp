// write_string in both forms: it must read back as the same text (lone surrogates as
// U+FFFD in the UTF-8 form, as themselves in the Ascii form), hold no raw control byte, be
// printable ASCII in the Ascii form and valid UTF-8 in the other, and match the layout byte
// for byte.
//
// Input: byte 0 picks how the rest becomes text: UTF-16 units (little-endian pairs, lone
// surrogates possible), Latin-1, or UTF-8 (invalid sequences become U+FFFD).
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "fuzz/fuzz_support.h"

#include <QString>
#include <cstdint>

using nuvra::connection::Form;

namespace {

QString text_from(const std::uint8_t* data, std::size_t size) {
    const auto* rest = reinterpret_cast<const char*>(data + 1);
    const qsizetype n = qsizetype(size - 1);
    switch (data[0] % 3) {
    case 0: {
        QString s;
        s.reserve(n / 2);
        for (qsizetype i = 0; i + 1 < n; i += 2)
            s.append(QChar(char16_t(std::uint8_t(rest[i]) | std::uint8_t(rest[i + 1]) << 8)));
        return s;
    }
    case 1:
        return QString::fromLatin1(rest, n);
    default:
        return QString::fromUtf8(rest, n);
    }
}

// The layout written out by hand, one code point at a time.
QByteArray reference(const QString& text, Form form) {
    QByteArray out = "\"";
    const auto u_escape = [&out](char16_t u) {
        out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t cp = text[i].unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(char16_t(cp), text[++i].unicode());
        } else if (QChar::isSurrogate(cp)) {
            if (form == Form::Ascii) {
                u_escape(char16_t(cp));
                continue;
            }
            cp = QChar::ReplacementCharacter;
        }
        switch (cp) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        default:
            break;
        }
        if (cp < 0x20 || (form == Form::Ascii && cp > 0x7E)) {
            if (cp > 0xFFFF) {
                u_escape(QChar::highSurrogate(cp));
                u_escape(QChar::lowSurrogate(cp));
            } else {
                u_escape(char16_t(cp));
            }
        } else if (cp < 0x80) {
            out += char(cp);
        } else {
            // By hand: Qt's UTF-32 decoder would take a lone U+FEFF for a byte order mark.
            const int more = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
            constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
            out += char(lead[more] | (cp >> (6 * more)));
            for (int k = more - 1; k >= 0; --k)
                out += char(0x80 | ((cp >> (6 * k)) & 0x3F));
        }
    }
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const QString text = text_from(data, size);

    for (Form form : {Form::Utf8, Form::Ascii}) {
        const QString expected =
            form == Form::Ascii ? text : nuvra::fuzz::without_lone_surrogates(text);
        const QByteArray bytes = nuvra::connection::write_string(text, form);
        NUVRA_FUZZ_CHECK(bytes == reference(text, form));
        for (char ch : bytes) {
            const auto c = std::uint8_t(ch);
            NUVRA_FUZZ_CHECK(c >= 0x20);
            if (form == Form::Ascii)
                NUVRA_FUZZ_CHECK(c <= 0x7E);
        }
        if (form == Form::Utf8)
            NUVRA_FUZZ_CHECK(nuvra::fuzz::valid_utf8(bytes));

        QJsonValue back;
        QString error;
        NUVRA_FUZZ_CHECK(nuvra::connection::parse_one(bytes, &back, &error));
        NUVRA_FUZZ_CHECK(back.isString());
        NUVRA_FUZZ_CHECK(back.toString() == expected);

        // The same bytes stand for the text as a key and as a value inside a message.
        const QByteArray message = nuvra::connection::write({{text, text}}, form);
        NUVRA_FUZZ_CHECK(message == "{" + bytes + ": " + bytes + "}");
    }
    return 0;
}
