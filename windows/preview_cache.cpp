/*
 * Holds decoded images under a byte cap and drops the least recently used first. A list keeps
 * entries most recent first, and a hash maps each key to its list node, so find, put and remove
 * never search the list. _bytes is the sum of the held entries' sizes, and every eviction takes
 * from the list's back.
 */
#include "windows/preview_cache.h"

#include <algorithm>

namespace nuvra::windows {

PreviewCache::PreviewCache(qint64 cap_bytes)
    : _cap(std::max<qint64>(cap_bytes, 0)) {}

void PreviewCache::put(const QString& key, const QImage& image) {
    remove(key);
    const qint64 size = image.sizeInBytes();
    if (image.isNull() || size > _cap)
        return;
    // With a cap of 100 and 90 held, a 30-byte image evicts until at most 70 remain.
    _evict_to(_cap - size);
    _entries.push_front({key, image, size});
    _index.insert(key, _entries.begin());
    _bytes += size;
}

QImage PreviewCache::find(const QString& key) {
    const auto it = _index.constFind(key);
    if (it == _index.cend())
        return {};
    // splice moves the node to the front without invalidating the iterator stored in _index.
    _entries.splice(_entries.begin(), _entries, *it);
    return _entries.front().image;
}

void PreviewCache::remove(const QString& key) {
    const auto it = _index.constFind(key);
    if (it == _index.cend())
        return;
    _bytes -= (*it)->bytes;
    _entries.erase(*it);
    _index.erase(it);
}

void PreviewCache::clear() {
    _entries.clear();
    _index.clear();
    _bytes = 0;
}

void PreviewCache::set_cap(qint64 cap_bytes) {
    _cap = std::max<qint64>(cap_bytes, 0);
    _evict_to(_cap);
}

void PreviewCache::_evict_to(qint64 cap) {
    while (!_entries.empty() && _bytes > cap) {
        _bytes -= _entries.back().bytes;
        _index.remove(_entries.back().key);
        _entries.pop_back();
    }
}

} // namespace nuvra::windows
