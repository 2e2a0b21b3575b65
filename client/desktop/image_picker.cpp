#include "client/desktop/image_picker.h"

#include <QFileDialog>
#include <QStandardPaths>

namespace client::desktop {

QString imageNameFilter() {
  QStringList patterns;
  for (const char* ext : {"png", "jpg", "jpeg", "gif", "webp"}) {
    patterns << QStringLiteral("*.%1").arg(QLatin1String(ext))
             << QStringLiteral("*.%1").arg(QLatin1String(ext).toString().toUpper());
  }
  return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

FileDialogImagePicker::~FileDialogImagePicker() {
  delete dialog_.data();
}

void FileDialogImagePicker::pickImages(Done done) {
  // A dialog still open (another pane's ask) is brought forward; this ask picks nothing.
  if (dialog_) {
    dialog_->raise();
    done(QStringList{});
    return;
  }
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Attach images"),
                                 QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                 imageNameFilter());
  dialog_ = dialog;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setWindowModality(Qt::ApplicationModal);
  auto answered = std::make_shared<bool>(false);
  connect(dialog, &QFileDialog::filesSelected, this, [done, answered](const QStringList& files) {
    *answered = true;
    done(files);
  });
  // Cancel, Escape or the window closed: nothing picked.
  connect(dialog, &QDialog::finished, this, [done, answered](int) {
    if (!*answered) {
      *answered = true;
      done(QStringList{});
    }
  });
  dialog->open();
}

} // namespace client::desktop
