// The images a person picks for a prompt: Qt's file dialog, several files at once, offering only
// the picture types a prompt carries. On a desktop with a portal or a platform dialog, Qt shows
// that one; elsewhere its own.
//
//   FileDialogImagePicker picker;
//   scope.setPicker(&picker);   // the attach button opens the dialog; Cancel picks nothing
#pragma once

#include <QPointer>
#include <QString>

#include "client/chat/chat_scope.h"

class QFileDialog;

namespace client::desktop {

// The dialog's filter: the extensions the composer accepts, in both cases.
[[nodiscard]] QString imageNameFilter();

class FileDialogImagePicker : public chat::ImagePicker {
  Q_OBJECT

public:
  using chat::ImagePicker::ImagePicker;
  ~FileDialogImagePicker() override;
  void pickImages(Done done) override;

private:
  QPointer<QFileDialog> dialog_;
};

} // namespace client::desktop
