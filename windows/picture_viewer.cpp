/*
 * Shows a peer's picture in its own window. The preview is shown at once while the whole file
 * downloads into a temporary folder; the file is then decoded off the UI thread and replaces the
 * preview. The canvas paints only the exposed part of the image at the viewer's scale, and
 * _apply_scale sizes it either to fit the viewport or to the zoom set by keys and the wheel.
 * Saving copies the downloaded file, so what is saved is the bytes as received, not a re-encoding.
 */
#include "windows/picture_viewer.h"

#include "app/theme.h"
#include "windows/fragments.h"

#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <utility>

namespace nuvra::windows {

namespace {

constexpr QSize kInitialSize{900, 650};
// Each zoom step multiplies or divides the scale by 1.25, kept between 1/32 and 16.
constexpr double kZoomStep = 1.25;
constexpr double kMinScale = 1.0 / 32, kMaxScale = 16.0;
// One notch of a usual mouse wheel reports 120 in angleDelta; smaller touchpad deltas are summed
// until they make a notch.
constexpr int kWheelStep = 120;
// What decoding a downloaded picture may take, in MiB, and its most pixels.
} // namespace

// Paints the part of the picture in view at the viewer's scale.
class PictureViewer::Canvas : public QWidget {
public:
    explicit Canvas(PictureViewer& viewer)
        : QWidget(nullptr)
        , _viewer(viewer) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        const QImage& image = _viewer.image();
        if (image.isNull())
            return;
        QPainter painter(this);
        // Smooth sampling is used below 4x; beyond that, pixels are drawn as hard blocks.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, _viewer.scale() < 4);
        const QSizeF shown = QSizeF(image.size()) * _viewer.scale();
        const QPointF at((width() - shown.width()) / 2, (height() - shown.height()) / 2);
        const QRectF target(at, shown);
        const QRectF exposed = QRectF(event->rect()).intersected(target);
        if (exposed.isEmpty())
            return;
        const double s = _viewer.scale();
        // Maps the exposed part back into image pixels: at scale 2 with at = (0, 0), an exposed
        // 200 x 100 at (100, 50) draws the image's 100 x 50 at (50, 25).
        const QRectF source((exposed.left() - at.x()) / s, (exposed.top() - at.y()) / s,
                            exposed.width() / s, exposed.height() / s);
        painter.drawImage(exposed, image, source);
    }

private:
    PictureViewer& _viewer;
};

PictureViewer::PictureViewer(connection::FileTransfers& files,
                             const connection::protocol::FileMember& file, const QImage& preview,
                             ChooseSavePath choose_save_path, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , _files(files)
    , _file(file)
    , _choose_save_path(std::move(choose_save_path)) {
    // The window deletes itself on close, which runs the destructor that cancels a download still
    // running.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(shown_file_name(file.name));
    resize(kInitialSize);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _area = new QScrollArea(this);
    _area->setAlignment(Qt::AlignCenter);
    _area->setFrameShape(QFrame::NoFrame);
    // The canvas keeps the size _apply_scale gives it, so a canvas larger than the viewport brings
    // up scroll bars.
    _area->setWidgetResizable(false);
    _canvas = new Canvas(*this);
    // A child of the viewer, destroyed along with it.
    _decoder = new PictureDecoder(this);
    // A picture that is not one, or too large to decode, stays its preview.
    connect(_decoder, &PictureDecoder::decoded, this,
            [this](const QString&, const QImage& image, QSize) { _set_image(image); });
    _area->setWidget(_canvas);
    // The keys zoom; the view scrolls with the bars and the wheel goes to the zoom.
    _area->viewport()->installEventFilter(this);
    _area->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(_area);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 16, 8);
    status = new QLabel(this);
    status->setObjectName(QStringLiteral("hint"));
    bar->addWidget(status);
    _bar = new QProgressBar(this);
    _bar->setTextVisible(false);
    _bar->setFixedSize(160, 6);
    // Progress is kept in thousandths of the total, whatever the file size.
    _bar->setRange(0, 1000);
    _bar->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                       " QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(app::DARK.card, app::DARK.accent));
    bar->addWidget(_bar);
    bar->addStretch();
    save_button = new QPushButton(QStringLiteral("另存为…"), this);
    save_button->setObjectName(QStringLiteral("secondary"));
    save_button->setAccessibleName(save_button->text());
    save_button->setEnabled(false);
    connect(save_button, &QPushButton::clicked, this, &PictureViewer::_save);
    bar->addWidget(save_button);
    layout->addLayout(bar);
    setFocusPolicy(Qt::StrongFocus);

    _set_image(preview);
    connect(&_files, &connection::FileTransfers::progress, this,
            [this](connection::FileTransfers::Id id, qint64 done, qint64 total) {
                // done is clamped into 0 to total before multiplying, so the value stays in range;
                // a total of 0 is ignored rather than divided by.
                if (_download == id && total > 0)
                    _bar->setValue(int(std::clamp<qint64>(done, 0, total) * 1000 / total));
            });
    connect(&_files, &connection::FileTransfers::finished, this, &PictureViewer::_on_finished);
    if (_dir.isValid()) {
        _path = _dir.filePath(QStringLiteral("picture"));
        // download() may emit finished before it returns the id; _on_finished parks that outcome
        // while _starting is set, and it is replayed just below.
        _starting = true;
        const auto id = _files.download(_file, _path);
        _starting = false;
        _download = id;
        if (const auto finished = std::exchange(_finished_at_start, std::nullopt))
            _on_finished(id, finished->first, finished->second);
    } else {
        _bar->hide();
        status->setText(QStringLiteral("❌ 无法下载：没有可用的临时文件夹"));
    }
}

// _download is reset once the download finishes, so only one still running is cancelled.
PictureViewer::~PictureViewer() {
    if (_download)
        _files.cancel(*_download);
}

void PictureViewer::_on_finished(connection::FileTransfers::Id id, bool ok,
                                 const QString& message) {
    // The outcome arrives inside download(), before there is an id to compare with, so it is kept
    // for the constructor.
    if (_starting && !_download) {
        _finished_at_start = std::pair{ok, message};
        return;
    }
    if (_download != id)
        return;
    _download.reset();
    _bar->hide();
    if (!ok) {
        status->setText(QStringLiteral("❌ ") + message);
        return;
    }
    // A picture that is not one, or too large to decode, stays its preview and can still
    // be saved as the file it is.
    _whole = true;
    save_button->setEnabled(true);
    // The path doubles as the key; the empty QSize box means nothing is scaled, so the full
    // picture is decoded.
    _decoder->decode_file(_path, _path, QSize());
}

void PictureViewer::_set_image(QImage image) {
    _image = std::move(image);
    _apply_scale();
}

void PictureViewer::_apply_scale() {
    if (_image.isNull()) {
        _canvas->resize(0, 0);
        return;
    }
    if (_fit) {
        const QSize room = _area->maximumViewportSize();
        // Fit mode never goes above scale 1, so a picture smaller than the viewport is shown at
        // its own size.
        _scale = std::min(
            {1.0, double(room.width()) / _image.width(), double(room.height()) / _image.height()});
        // A preview fits as the whole picture will: by the picture's own size.
        if (!_whole && _file.width > 0 && _file.height > 0 && _file.width > _image.width())
            _scale = std::min({double(room.width()) / _image.width(),
                               double(room.height()) / _image.height(),
                               double(_file.width) / _image.width()});
    }
    // Each side is at least one pixel: 4000 x 3000 at 1/32 shows 125 x 94.
    const QSize shown(std::max(1, int(std::lround(_image.width() * _scale))),
                      std::max(1, int(std::lround(_image.height() * _scale))));
    _canvas->resize(shown);
    _canvas->update();
}

void PictureViewer::zoom_in() {
    // Leaving fit mode stops window resizes from changing the scale.
    _fit = false;
    _scale = std::min(kMaxScale, _scale * kZoomStep);
    _apply_scale();
}

void PictureViewer::zoom_out() {
    _fit = false;
    _scale = std::max(kMinScale, _scale / kZoomStep);
    _apply_scale();
}

void PictureViewer::fit() {
    _fit = true;
    _apply_scale();
}

void PictureViewer::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoom_in();
        return;
    case Qt::Key_Minus:
        zoom_out();
        return;
    case Qt::Key_0:
        fit();
        return;
    case Qt::Key_Escape:
        close();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void PictureViewer::wheelEvent(QWheelEvent* event) {
    _wheel_delta += event->angleDelta().y();
    // Every whole 120 accumulated zooms one step and the rest is kept, so three events of 40 give
    // one step.
    for (; _wheel_delta >= kWheelStep; _wheel_delta -= kWheelStep)
        zoom_in();
    for (; _wheel_delta <= -kWheelStep; _wheel_delta += kWheelStep)
        zoom_out();
    event->accept();
}

bool PictureViewer::eventFilter(QObject* watched, QEvent* event) {
    // A wheel over the viewport would scroll the area; it is sent to wheelEvent and consumed
    // instead.
    if (watched == _area->viewport() && event->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(event));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void PictureViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only fit mode follows the window size; a zoom the user chose stays as it is.
    if (_fit)
        _apply_scale();
}

std::optional<QString> PictureViewer::save_to(const QString& path) {
    // _whole is set only when the download succeeded, so a partial file is never copied.
    if (!_whole)
        return QStringLiteral("图片尚未下载完");
    // The dialog asked before an existing file is replaced.
    if (QFile::exists(path) && !QFile::remove(path))
        return QStringLiteral("无法替换已有的文件");
    // Copies the downloaded file as it was received, so a picture that did not decode can still be
    // saved.
    QFile source(_path);
    if (!source.copy(path))
        return source.errorString();
    return std::nullopt;
}

void PictureViewer::_save() {
    if (!_choose_save_path)
        return;
    const QString path = _choose_save_path(this, shown_file_name(_file.name));
    // An empty path is taken as nothing chosen.
    if (path.isEmpty())
        return;
    if (const auto error = save_to(path))
        status->setText(QStringLiteral("❌ 未能保存：") + *error);
    else
        status->setText(QStringLiteral("✅ 已保存"));
}

} // namespace nuvra::windows
