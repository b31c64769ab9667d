#pragma once

// Decoded previews held in memory, capped in bytes however many pictures the transcript
// holds. An evicted preview is not lost: the caller keeps its bytes (at most 64 KiB each,
// in its file cache on disk, or fetched again by the preview's file id) and decodes them
// again when the picture is shown again. UI thread only.

#include <QHash>
#include <QImage>
#include <QString>
#include <list>

namespace nuvra::windows {

class PreviewCache {
public:
    // The pictures' share of memory is at most 64 MiB in all: the allocator and the image
    // plugins take a few MiB beside what the images themselves hold.
    static constexpr qint64 kDefaultCapBytes = 56 * 1024 * 1024;

    explicit PreviewCache(qint64 cap_bytes = kDefaultCapBytes);

    // Kept as the most recently used, replacing one of the same key; the least recently
    // used go until the rest fits. An image larger than the whole cap is not kept.
    void put(const QString& key, const QImage& image);
    // The image, now the most recently used; null when not held.
    QImage find(const QString& key);
    bool contains(const QString& key) const { return _index.contains(key); }
    void remove(const QString& key);
    void clear();

    // What the held images take (an image shared with a caller is counted once, here).
    qint64 bytes() const { return _bytes; }
    qint64 cap() const { return _cap; }
    void set_cap(qint64 cap_bytes);
    qsizetype count() const { return _index.size(); }

private:
    struct Entry {
        QString key;
        QImage image;
        qint64 bytes;
    };
    void _evict_to(qint64 cap);

    qint64 _cap;
    qint64 _bytes = 0;
    std::list<Entry> _entries; // most recently used first
    QHash<QString, std::list<Entry>::iterator> _index;
};

} // namespace nuvra::windows
