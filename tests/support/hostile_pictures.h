#pragma once

// Pictures made in memory for the decoding suites and benchmarks: well-formed ones of a
// chosen size, and the hostile kinds a peer could send.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QtEndian>
#include <array>

namespace nuvra::support {

inline QByteArray encoded_picture(const QImage& image, const char* format, int quality = 90) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return out;
}

// Top half one colour, bottom half the other: which way up it came out is plain to see.
inline QImage two_colour_picture(QSize size, QColor top = Qt::red, QColor bottom = Qt::blue) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(bottom);
    for (int y = 0; y < size.height() / 2; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(line, line + size.width(), top.rgb());
    }
    return image;
}

inline QImage noise_picture(QSize size, bool transparent = false, quint32 seed = 33) {
    QImage image(size, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        random.fillRange(line, size.width());
        if (!transparent) {
            for (int x = 0; x < size.width(); ++x)
                line[x] |= 0xFF000000u;
        }
    }
    return image;
}

inline quint32 png_crc(QByteArrayView bytes) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (char b : bytes)
        c = table[(c ^ quint8(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline QByteArray png_chunk(const char* type, const QByteArray& data) {
    QByteArray chunk(4, '\0');
    qToBigEndian(quint32(data.size()), chunk.data());
    const QByteArray body = QByteArray(type, 4) + data;
    chunk += body;
    QByteArray crc(4, '\0');
    qToBigEndian(png_crc(body), crc.data());
    return chunk + crc;
}

// A PNG whose header, with a correct checksum, claims width x height pixels of RGBA,
// followed by image data for its first rows at most (all of a small one) and the end.
inline QByteArray png_claiming(quint32 width, quint32 height) {
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 8; // bits per channel
    header[9] = 6; // RGBA
    const qint64 rows = qMin<qint64>(height, qMax<qint64>(1, 65536 / (1 + 4 * qint64(width))));
    const qint64 raw = qMin<qint64>(rows * (1 + 4 * qint64(width)), 1 << 20);
    const QByteArray idat = qCompress(QByteArray(raw, '\0')).sliced(4); // the zlib stream
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", idat) + png_chunk("IEND", {});
}

// An animated GIF of `frames` frames of one pixel each on a screen of screen_w x screen_h.
inline QByteArray gif_of_frames(int frames, quint16 screen_w = 1, quint16 screen_h = 1) {
    QByteArray gif("GIF89a");
    auto put16 = [&](quint16 v) {
        gif += char(v & 0xFF);
        gif += char(v >> 8);
    };
    put16(screen_w);
    put16(screen_h);
    gif += char(0x80); // a global colour table of two entries
    gif += char(0);
    gif += char(0);
    gif += QByteArray::fromHex("FF0000"
                               "0000FF");
    gif += QByteArray::fromHex("21FF0B") + "NETSCAPE2.0" +
           QByteArray::fromHex("03010000"
                               "00");
    for (int i = 0; i < frames; ++i) {
        gif += QByteArray::fromHex("21F904"
                                   "0001"
                                   "0000"
                                   "00"); // 10 ms, no transparency
        gif += char(0x2C);
        put16(0);
        put16(0);
        put16(1);
        put16(1);
        gif += char(0);
        gif += QByteArray::fromHex("02"
                                   "024401"
                                   "00"); // clear, index 0, end
    }
    gif += char(0x3B);
    return gif;
}

// A JPEG with an EXIF block saying how it is to be turned (1 upright, 6 a quarter turn
// clockwise, 8 a quarter turn back...).
inline QByteArray with_exif_orientation(const QByteArray& jpeg, quint16 orientation) {
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8);
    tiff += QByteArray::fromHex("0001"); // one entry
    tiff += QByteArray::fromHex("0112"
                                "0003"
                                "00000001");
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xFF);
    tiff += QByteArray(2, '\0');
    tiff += QByteArray(4, '\0'); // no next directory
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1 = QByteArray::fromHex("FFE1");
    app1 += char((body.size() + 2) >> 8);
    app1 += char((body.size() + 2) & 0xFF);
    app1 += body;
    return jpeg.first(2) + app1 + jpeg.sliced(2);
}

inline QByteArray random_bytes(qsizetype size, quint32 seed = 7) {
    QByteArray out(size, '\0');
    QRandomGenerator random(seed);
    for (char& c : out)
        c = char(random.bounded(256));
    return out;
}

} // namespace nuvra::support
