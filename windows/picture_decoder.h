#pragma once

// Pictures from peers decoded under limits, off the UI thread: a picture that claims too
// many pixels, is cut short or is not the picture it says gives a failure, never a crash
// or a long wait.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QIODevice;

namespace nuvra::windows {

struct DecodeLimits {
    // Refused from the size the header claims, before a pixel is decoded.
    qint64 max_pixels = 50'000'000;
    qint64 max_side = 32'768;
};

// Any allocation one image reader makes, process-wide (this Qt has no limit per reader);
// set once before the first decode. Above the largest picture max_pixels lets through.
inline constexpr int kAllocationLimitMb = 256;

struct DecodedPicture {
    std::optional<QImage> image;
    // Width and height of the whole picture once its orientation is applied.
    QSize original;
    QByteArray format; // "png", "jpeg", "gif", "bmp" or "webp"; empty when not a picture
    QString failure;   // why there is no image, in a few words (tests and logs)
    bool ok() const { return image.has_value(); }
};

// The first frame of a picture, orientation applied, scaled down to fit `box` with its
// aspect kept (never enlarged; an invalid box keeps the whole size). The box is in device
// pixels: a window on a screen of ratio 2 asks for 480 x 480 to show 240 x 240. Thread-safe.
DecodedPicture decode_picture(const QByteArray& bytes, QSize box, const DecodeLimits& limits = {});
// The same from a file, read through the reader rather than all into memory.
DecodedPicture decode_picture_file(const QString& path, QSize box, const DecodeLimits& limits = {});

inline constexpr QSize kPreviewBox{320, 320};
inline constexpr qsizetype kMaxPreviewBytes = 64 * 1024;
inline constexpr int kPreviewQuality = 80;

// What a sender sends beside a picture: JPEG, or PNG when the picture has transparency,
// at most kPreviewBox and kMaxPreviewBytes.
struct Preview {
    QByteArray bytes;  // empty when the file is no picture this client shows
    QByteArray format; // "jpeg" or "png"
    QSize original;    // the picture's width and height, orientation applied
    QString failure;
    bool ok() const { return !bytes.isEmpty(); }
};

Preview make_preview(const QByteArray& bytes, const DecodeLimits& limits = {});
Preview make_preview_file(const QString& path, const DecodeLimits& limits = {});

// Runs decodes on two threads of its own and answers on the thread it lives on, in the
// order the decodes finish. A result that comes after the decoder is gone is dropped; the
// destructor waits only for the decodes already running.
class PictureDecoder : public QObject {
    Q_OBJECT

public:
    static constexpr int kThreads = 2;

    explicit PictureDecoder(QObject* parent = nullptr, DecodeLimits limits = {});
    ~PictureDecoder() override;

    // `key` comes back with the result (a file id, say). The bytes are shared, not copied.
    void decode(const QString& key, const QByteArray& bytes, QSize box);
    void decode_file(const QString& key, const QString& path, QSize box);
    // A sender's preview of a picture it is about to offer, answered by preview_made.
    void make_preview(const QString& key, const QByteArray& bytes);
    void make_preview_file(const QString& key, const QString& path);
    // A pasted picture as the PNG that is sent, with its preview, answered by encoded: a
    // large screenshot takes longer to encode than the window may stand still.
    void encode_picture(const QString& key, const QImage& image);
    // Drops the decodes of `key` not yet started (a line trimmed from the transcript, say):
    // they are never answered. One already running is answered.
    void cancel(const QString& key);
    // Decodes asked for and not yet answered.
    int pending() const { return _pending; }

signals:
    void decoded(const QString& key, const QImage& image, QSize original);
    void preview_made(const QString& key, const QByteArray& preview, QSize original);
    // `preview` is empty when none could be made; the picture still goes, as a file.
    void encoded(const QString& key, const QByteArray& png, const QByteArray& preview,
                 QSize original);
    // For a decode or a preview: the file is to be shown as a plain file card.
    void failed(const QString& key, const QString& reason);

private:
    struct Job {
        QString key;
        QByteArray bytes;
        QString path;
        QSize box;
        bool preview = false;
        QImage image; // to encode
    };
    struct Done {
        QString key;
        DecodedPicture picture;
        std::optional<Preview> preview;
        // Released on the owner's thread: the last reference to shared bytes is dropped
        // where the thread checker sees every earlier one.
        QByteArray bytes;
        std::optional<QByteArray> encoded;
        QImage image; // let go on the owner's thread too
    };
    // Jobs and results pass between the threads only under _mutex (not through Qt's
    // queue, whose locks the thread checker cannot see); the wake-up carries nothing.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        std::deque<Done> done;
        std::vector<QByteArray> dropped; // bytes of results the owner did not live to see
        PictureDecoder* owner = nullptr;
        bool stopping = false;
        bool wake_posted = false;
    };

    void _enqueue(Job job);
    static void _work(const std::shared_ptr<Shared>& shared, DecodeLimits limits);
    Q_INVOKABLE void _deliver();

    const DecodeLimits _limits;
    std::shared_ptr<Shared> _shared;
    std::vector<std::thread> _threads;
    int _pending = 0;
};

} // namespace nuvra::windows
