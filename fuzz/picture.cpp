// decode_picture and make_preview on any bytes: no crash, and what comes back keeps its
// promises (fits the box, the original within the limits, a preview within its bounds).
// The limits are smaller than the client's so a run is not spent on one large picture;
// the paths are the same.
#include "fuzz/fuzz_support.h"
#include "windows/picture_decoder.h"

#include <QGuiApplication>
#include <cstdint>

using namespace nuvra::windows;

namespace {
constexpr DecodeLimits kLimits{4'000'000, 8192};
constexpr QSize kBox(240, 240);
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv); // for the image format plugins
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const DecodedPicture d = decode_picture(bytes, kBox, kLimits);
    if (d.ok()) {
        NUVRA_FUZZ_CHECK(!d.image->isNull());
        NUVRA_FUZZ_CHECK(d.image->width() <= kBox.width() && d.image->height() <= kBox.height());
        NUVRA_FUZZ_CHECK(qint64(d.original.width()) * d.original.height() <= kLimits.max_pixels);
        NUVRA_FUZZ_CHECK(!d.format.isEmpty());

        const Preview p = make_preview(bytes, kLimits);
        NUVRA_FUZZ_CHECK(p.ok() || !p.failure.isEmpty());
        if (p.ok()) {
            NUVRA_FUZZ_CHECK(p.bytes.size() <= kMaxPreviewBytes);
            NUVRA_FUZZ_CHECK(p.original == d.original);
        }
    } else {
        NUVRA_FUZZ_CHECK(!d.failure.isEmpty());
    }
    return 0;
}
