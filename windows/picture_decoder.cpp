/*
 * Decodes pictures from peers under size limits, turns them into capped previews, and runs both on
 * worker threads for a QObject owner. decode_device is the one path for bytes and files alike. It
 * sniffs the format from content, refuses formats outside the allowed list and header sizes over
 * the limits, checks that a JPEG reaches its end marker, then reads (letting libjpeg reduce) and
 * scales to the box. preview_of re-encodes a decoded picture, lowering JPEG quality and then
 * shrinking until it fits the byte cap. PictureDecoder queues jobs in a Shared block under its
 * mutex; up to kThreads workers take them, and results come back through one queued _deliver call
 * per batch, which emits one signal per result.
 */
#include "windows/picture_decoder.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>
#include <array>
#include <cmath>

namespace nuvra::windows {

namespace {

// Lowercased format names from QImageReader that decode_device lets through; any other sniffed
// format fails, with the format still reported.
constexpr std::array<const char*, 5> kAllowedFormats = {"png", "jpeg", "gif", "bmp", "webp"};
// preview_of lowers JPEG quality from kPreviewQuality in steps of kQualityStep while above this
// floor, trying 80, 70, 60, 50, 40 and 30, and only then shrinks the image.
constexpr int kLowestQuality = 30;
constexpr int kQualityStep = 10;
// Each shrink multiplies both sides by 0.8, so a 320 x 240 image next tries 256 x 192.
constexpr double kShrinkStep = 0.8;

// The allocation limit is a QImageReader static, so it is set by whichever worker decodes first;
// call_once keeps two workers from racing on it.
void set_allocation_limit_once() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kAllocationLimitMb); });
}

// Builds a result without an image, so ok() is false; format and original are filled in when the
// failure comes after they are known.
DecodedPicture failure(QString why, QByteArray format = {}, QSize original = {}) {
    DecodedPicture d;
    d.failure = std::move(why);
    d.format = std::move(format);
    d.original = original;
    return d;
}

bool is_allowed(const QByteArray& format) {
    return std::any_of(kAllowedFormats.begin(), kAllowedFormats.end(),
                       [&](const char* f) { return format == f; });
}

// Qt's 270-degree and mirrored-and-turned transforms also carry the Rotate90 bit, so every quarter
// turn counts as swapping width and height, while flips and a half turn do not.
bool turns_sideways(QImageIOHandler::Transformations t) {
    return t.testFlag(QImageIOHandler::TransformationRotate90);
}

// A seekable device read forward in chunks from its start; its position is put back after.
class ForwardReader {
public:
    // Remembers the caller's position and rewinds to 0, so the walk starts at the first byte even
    // after QImageReader has read the header.
    explicit ForwardReader(QIODevice* device)
        : _device(device)
        , _start(device->pos()) {
        _device->seek(0);
    }
    // Puts the position back because the same device is then read by QImageReader for the decode.
    ~ForwardReader() { _device->seek(_start); }
    // Hands out one byte, refilling the 64 KiB chunk when it is used up; false at the end of the
    // data or on a read failure.
    bool next(uchar& c) {
        if (_at == _chunk.size()) {
            _chunk = _device->read(kChunk);
            _at = 0;
            if (_chunk.isEmpty())
                return false;
        }
        c = uchar(_chunk.at(_at++));
        return true;
    }
    // Moves past the next 0xFF.
    bool past_next_ff() {
        // Searches within the buffered chunk before refilling, so scanning long entropy-coded data
        // costs one indexOf per chunk rather than one call per byte.
        for (;;) {
            const qsizetype ff = _chunk.indexOf(char(0xFF), _at);
            if (ff >= 0) {
                _at = ff + 1;
                return true;
            }
            _chunk = _device->read(kChunk);
            _at = 0;
            if (_chunk.isEmpty())
                return false;
        }
    }
    // Consumes what is buffered first, then seeks past the rest; for example, with 100 bytes
    // buffered and n = 300, 200 bytes are seeked over.
    bool skip(qint64 n) {
        const qint64 here = std::min<qint64>(n, _chunk.size() - _at);
        _at += here;
        n -= here;
        if (n == 0)
            return true;
        _chunk.clear();
        _at = 0;
        // A seek beyond the end can succeed, so the position is compared with size() to catch a
        // segment length that runs off the data.
        return _device->seek(_device->pos() + n) && _device->pos() <= _device->size();
    }

private:
    static constexpr qint64 kChunk = 64 * 1024;
    QIODevice* _device;
    qint64 _start;
    QByteArray _chunk;
    qsizetype _at = 0;
};

// libjpeg fills what is missing with grey and calls the picture read, so a cut JPEG is
// found by walking its segments and scans up to the end marker (what follows it, such as
// a phone's appended video, does not matter).
bool jpeg_is_whole(QIODevice* device) {
    ForwardReader in(device);
    uchar a = 0;
    uchar b = 0;
    // A JPEG must start with the SOI marker FF D8.
    if (!in.next(a) || !in.next(b) || a != 0xFF || b != 0xD8)
        return false;
    uchar marker = 0;
    bool have_marker = false;
    for (;;) {
        if (!have_marker) {
            // Between segments the next byte must be FF; the loop below then swallows FF fill
            // bytes up to the marker code.
            if (!in.next(a) || a != 0xFF)
                return false;
            do {
                if (!in.next(marker))
                    return false;
            } while (marker == 0xFF);
        }
        have_marker = false;
        // EOI ends the walk, whatever bytes follow.
        if (marker == 0xD9)
            return true;
        // TEM (01) and the restart markers RST0 to RST7 carry no length field, so the walk goes
        // straight on to the next marker.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        uchar hi = 0;
        uchar lo = 0;
        if (!in.next(hi) || !in.next(lo))
            return false;
        // The big-endian length counts its own two bytes, so below 2 is malformed and length - 2
        // bytes of payload are skipped; FF E0 00 10 skips 14.
        const int length = hi << 8 | lo;
        if (length < 2 || !in.skip(length - 2))
            return false;
        // Only SOS (DA) is followed by entropy-coded data; every other segment ends at its length.
        if (marker != 0xDA)
            continue;
        // Entropy-coded data: a 0xFF is followed by 0x00 (a stuffed byte), a restart
        // marker, fill bytes, or the next segment's marker.
        for (;;) {
            if (!in.past_next_ff())
                return false;
            do {
                if (!in.next(b))
                    return false;
            } while (b == 0xFF);
            // Stuffed zeros and restarts stay inside the scan; any other code is the next marker,
            // handed to the outer loop so it is not read a second time.
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD7))
                continue;
            marker = b;
            have_marker = true;
            break;
        }
    }
}

// The screen a GIF's frames are drawn on, which the reader allocates whole whatever the
// size of the frames it reports.
QSize gif_screen(QIODevice* device) {
    ForwardReader in(device);
    // The 6-byte GIF signature is followed by the logical screen width and height as little-endian
    // 16-bit values at offsets 6 to 9.
    std::array<uchar, 10> header{};
    for (uchar& c : header) {
        if (!in.next(c))
            return {};
    }
    // For example, bytes 20 03 58 02 at offsets 6 to 9 give 800 x 600.
    return QSize(header[6] | header[7] << 8, header[8] | header[9] << 8);
}

// Returns size unchanged when it already fits or the box is invalid or empty. Otherwise it returns
// the largest same-aspect size inside the box: 4000 x 3000 into 320 x 320 gives 320 x 240.
// expandedTo keeps a very thin picture from rounding to 0 on one side.
QSize fitted(QSize size, QSize box) {
    if (!box.isValid() || box.isEmpty() ||
        (size.width() <= box.width() && size.height() <= box.height()))
        return size;
    QSize out = size.scaled(box, Qt::KeepAspectRatio);
    return out.expandedTo(QSize(1, 1));
}

DecodedPicture decode_device(QIODevice* device, QSize box, const DecodeLimits& limits) {
    set_allocation_limit_once();
    // An empty device is reported as having no bytes rather than as an unknown format.
    if (device->size() == 0)
        return failure(QStringLiteral("no bytes"));
    QImageReader reader(device);
    // The format comes from the bytes, not from a file name, so a mislabelled file is decoded or
    // refused as what it really is.
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format().toLower();
    if (format.isEmpty())
        return failure(QStringLiteral("not a picture"));
    if (!is_allowed(format))
        return failure(QStringLiteral("not a picture shown here: %1").arg(QString(format)), format);
    // Auto-transform applies the EXIF orientation, so the read image is upright, while raw keeps
    // the stored, unturned size.
    reader.setAutoTransform(true);

    // size() reads only the header, so the limits below are checked before any pixel buffer is
    // allocated.
    const QSize raw = reader.size();
    if (!raw.isValid() || raw.isEmpty())
        return failure(QStringLiteral("no size in the header"), format);
    // A GIF is checked against both its first frame and its logical screen, since the reader
    // allocates the whole screen; other formats check raw twice. A 100 x 100 frame on a 40000 x 10
    // screen fails on the side limit.
    for (const QSize claim : {raw, format == "gif" ? gif_screen(device) : raw}) {
        // The area is computed in 64 bits so two sides under max_side cannot overflow int; 8000 x
        // 8000 = 64,000,000 exceeds the default 50,000,000.
        if (claim.width() > limits.max_side || claim.height() > limits.max_side ||
            qint64(claim.width()) * claim.height() > limits.max_pixels)
            return failure(
                QStringLiteral("claims %1 x %2 pixels").arg(claim.width()).arg(claim.height()),
                format);
    }
    const bool sideways = turns_sideways(reader.transformation());
    // For example, a photo stored as 4000 x 3000 with a quarter turn reports 3000 x 4000 as
    // original.
    const QSize original = sideways ? raw.transposed() : raw;
    const QSize target = fitted(original, box);

    if (format == "jpeg") {
        if (!jpeg_is_whole(device))
            return failure(QStringLiteral("cut short"), format, original);
        // libjpeg decodes at 1/2, 1/4 or 1/8 for little more than the cost of the smaller
        // picture: ask for the smallest of those still at least the target.
        const QSize raw_target = sideways ? target.transposed() : target;
        // Doubles the denominator while the next halving still covers the target on both sides.
        // With raw 4000 x 3000 and target 320 x 240, the widths 2000, 1000 and 500 are all at
        // least 320 and 3000 / 8 = 375 is at least 240, so it stops at the cap of 8.
        int denominator = 1;
        while (denominator < 8 && raw.width() / (denominator * 2) >= raw_target.width() &&
               raw.height() / (denominator * 2) >= raw_target.height())
            denominator *= 2;
        // The sides round up, as libjpeg's reduced sizes do; 4000 x 3000 at 1/8 asks for 500 x
        // 375.
        if (denominator > 1)
            reader.setScaledSize(QSize((raw.width() + denominator - 1) / denominator,
                                       (raw.height() + denominator - 1) / denominator));
    }

    QImage image;
    if (!reader.read(&image) || image.isNull())
        return failure(QStringLiteral("unreadable: %1").arg(reader.errorString()), format,
                       original);
    // Any remaining difference, such as 500 x 375 down to 320 x 240, is closed by one smooth
    // scale; ignoring the aspect is fine because target already keeps it.
    if (image.size() != target)
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    DecodedPicture d;
    d.image = std::move(image);
    d.original = original;
    d.format = format;
    return d;
}

// A picture counts only with an alpha channel and at least one pixel below full opacity, so an
// opaque image that has alpha still gets a JPEG preview.
bool has_transparency(const QImage& image) {
    if (!image.hasAlphaChannel())
        return false;
    // Converting to ARGB32 lets every pixel be read as a QRgb, whatever the source format.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) != 255)
                return true;
        }
    }
    return false;
}

// Returns empty when the writer fails; preview_of treats that as the end of its loop.
QByteArray encoded(const QImage& image, const char* format, int quality) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    return out;
}

Preview preview_of(const DecodedPicture& decoded) {
    Preview p;
    p.original = decoded.original;
    if (!decoded.ok()) {
        p.failure = decoded.failure;
        return p;
    }
    QImage image = *decoded.image;
    const bool png = has_transparency(image);
    p.format = png ? "png" : "jpeg";
    // JPEG has no alpha, so the image is flattened to RGB32 before encoding.
    if (!png)
        image = image.convertToFormat(QImage::Format_RGB32);
    int quality = kPreviewQuality;
    for (;;) {
        // PNG gets quality -1, the writer's default, so an oversized PNG skips the quality steps
        // and goes straight to shrinking.
        p.bytes = encoded(image, p.format.constData(), png ? -1 : quality);
        // An encode failure leaves the bytes empty, which becomes the failure below.
        if (p.bytes.isEmpty() || p.bytes.size() <= kMaxPreviewBytes)
            break;
        if (!png && quality > kLowestQuality) {
            quality -= kQualityStep;
            continue;
        }
        const QSize smaller = (QSizeF(image.size()) * kShrinkStep).toSize().expandedTo({1, 1});
        // Once 0.8 of each side rounds back to the same size, as with 2 x 2, the loop ends with no
        // bytes instead of spinning.
        if (smaller == image.size()) {
            p.bytes.clear();
            break;
        }
        image = image.scaled(smaller, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Each smaller size starts again at full quality, so the preview keeps the best quality
        // that fits at that size.
        quality = kPreviewQuality;
    }
    if (p.bytes.isEmpty()) {
        p.format.clear();
        p.failure = QStringLiteral("could not be written small enough");
    }
    return p;
}

} // namespace

DecodedPicture decode_picture(const QByteArray& bytes, QSize box, const DecodeLimits& limits) {
    QBuffer buffer;
    buffer.setData(bytes);
    // An open failure is reported the same way as empty input.
    if (!buffer.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("no bytes"));
    return decode_device(&buffer, box, limits);
}

DecodedPicture decode_picture_file(const QString& path, QSize box, const DecodeLimits& limits) {
    // A FIFO or a device would hold the open, and this thread with it.
    if (!QFileInfo(path).isFile())
        return failure(QStringLiteral("cannot open: not a regular file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("cannot open: %1").arg(file.errorString()));
    return decode_device(&file, box, limits);
}

Preview make_preview(const QByteArray& bytes, const DecodeLimits& limits) {
    return preview_of(decode_picture(bytes, kPreviewBox, limits));
}

Preview make_preview_file(const QString& path, const DecodeLimits& limits) {
    return preview_of(decode_picture_file(path, kPreviewBox, limits));
}

PictureDecoder::PictureDecoder(QObject* parent, DecodeLimits limits)
    : QObject(parent)
    , _limits(limits)
    , _shared(std::make_shared<Shared>()) {
    // Workers post _deliver to owner; the destructor clears it under the mutex.
    _shared->owner = this;
}

// Clearing owner and the queue under the lock means no queued job starts and a running one ends up
// in dropped rather than reaching this object; each thread is then woken and joined.
PictureDecoder::~PictureDecoder() {
    {
        std::lock_guard lock(_shared->mutex);
        _shared->owner = nullptr;
        _shared->stopping = true;
        _shared->jobs.clear();
    }
    _shared->wake.notify_all();
    for (std::thread& t : _threads)
        t.join();
}

void PictureDecoder::decode(const QString& key, const QByteArray& bytes, QSize box) {
    _enqueue({key, bytes, QString(), box});
}

void PictureDecoder::decode_file(const QString& key, const QString& path, QSize box) {
    _enqueue({key, QByteArray(), path, box});
}

void PictureDecoder::make_preview(const QString& key, const QByteArray& bytes) {
    _enqueue({key, bytes, QString(), kPreviewBox, true});
}

void PictureDecoder::make_preview_file(const QString& key, const QString& path) {
    _enqueue({key, QByteArray(), path, kPreviewBox, true});
}

void PictureDecoder::encode_picture(const QString& key, const QImage& image) {
    // _work recognises encode jobs by a non-null image, not by the preview flag; the box is not
    // used for them.
    Job job{key, QByteArray(), QString(), kPreviewBox, false};
    job.image = image;
    _enqueue(std::move(job));
}

// Only queued jobs are removed, and _pending drops by that count, so a running job for the key
// stays counted until it is delivered.
void PictureDecoder::cancel(const QString& key) {
    std::lock_guard lock(_shared->mutex);
    const auto gone = std::remove_if(_shared->jobs.begin(), _shared->jobs.end(),
                                     [&](const Job& job) { return job.key == key; });
    _pending -= int(_shared->jobs.end() - gone);
    _shared->jobs.erase(gone, _shared->jobs.end());
}

void PictureDecoder::_enqueue(Job job) {
    // _pending counts from the request until delivery, all on the owner's thread.
    ++_pending;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->jobs.push_back(std::move(job));
    }
    _shared->wake.notify_one();
    // A worker is started only while fewer than kThreads exist and more requests are outstanding
    // than threads: the first request starts one thread and a second outstanding request starts
    // the other.
    if (_threads.size() < size_t(kThreads) && _pending > int(_threads.size()))
        _threads.emplace_back(&PictureDecoder::_work, _shared, _limits);
}

void PictureDecoder::_work(const std::shared_ptr<Shared>& shared, DecodeLimits limits) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        // Stopping is tested first, so a woken thread exits even if jobs remain.
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
        if (shared->stopping)
            return;
        Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        // The decode itself runs without the lock; it is held only to take a job and to hand back
        // its result.
        lock.unlock();
        Done done{std::move(job.key), {}, {}, {}};
        // The preview of an encode job is made from the saved PNG bytes, so it passes through the
        // same limits and decode path as any received picture.
        if (!job.image.isNull()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            done.encoded = job.image.save(&buffer, "PNG") ? png : QByteArray();
            if (!done.encoded->isEmpty())
                done.preview = windows::make_preview(*done.encoded, limits);
            done.image = std::move(job.image);
        } else if (job.preview)
            done.preview = job.path.isEmpty() ? windows::make_preview(job.bytes, limits)
                                              : windows::make_preview_file(job.path, limits);
        else
            done.picture = job.path.isEmpty() ? decode_picture(job.bytes, job.box, limits)
                                              : decode_picture_file(job.path, job.box, limits);
        // The bytes travel back in Done so that their last reference is released on the owner's
        // thread.
        done.bytes = std::move(job.bytes);
        lock.lock();
        if (!shared->owner) {
            // With the owner gone, the bytes are parked in dropped, which lives as long as the
            // last holder of Shared.
            shared->dropped.push_back(std::move(done.bytes));
            continue;
        }
        shared->done.push_back(std::move(done));
        // One queued _deliver serves every result that arrives before it runs, and it resets the
        // flag.
        if (!shared->wake_posted) {
            shared->wake_posted = true;
            // Under the lock, so the owner cannot be destroyed in between.
            QMetaObject::invokeMethod(shared->owner, "_deliver", Qt::QueuedConnection);
        }
    }
}

void PictureDecoder::_deliver() {
    std::deque<Done> done;
    {
        std::lock_guard lock(_shared->mutex);
        // The whole batch is swapped out under the lock and emitted without it, so a slot can
        // queue or cancel jobs without deadlocking.
        done.swap(_shared->done);
        _shared->wake_posted = false;
    }
    // A slot may destroy this decoder: nothing of it is touched once it is gone.
    QPointer<PictureDecoder> alive(this);
    for (Done& d : done) {
        if (!alive)
            return;
        // The count drops just before each signal, so pending() read from a slot already excludes
        // the result being delivered.
        --_pending;
        // The kind of result is read back from what _work filled in: encoded for encode jobs,
        // preview for preview jobs, otherwise picture.
        if (d.encoded && !d.encoded->isEmpty())
            emit encoded(d.key, *d.encoded, d.preview ? d.preview->bytes : QByteArray(),
                         d.preview ? d.preview->original : QSize());
        else if (d.encoded)
            emit failed(d.key, QStringLiteral("could not be encoded"));
        else if (d.preview && d.preview->ok())
            emit preview_made(d.key, d.preview->bytes, d.preview->original);
        else if (d.preview)
            emit failed(d.key, d.preview->failure);
        else if (d.picture.ok())
            emit decoded(d.key, *d.picture.image, d.picture.original);
        else
            emit failed(d.key, d.picture.failure);
    }
}

} // namespace nuvra::windows
