// The file dialog behind the attach button: several existing pictures at once under the images'
// filter, the chosen files handed on in the dialog's order, Cancel and Escape picking nothing,
// and each ask answered exactly once.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "client/desktop/image_picker.h"

namespace client::desktop {
namespace {

QFileDialog* openDialog() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
      return dialog;
    }
  }
  return nullptr;
}

struct Answers {
  std::vector<std::expected<QStringList, QString>> got;
  chat::ImagePicker::Done done() {
    return [this](std::expected<QStringList, QString> r) { got.push_back(std::move(r)); };
  }
};

TEST(FileDialogImagePicker, PicksSeveralPicturesUnderTheImagesFilter) {
  QTemporaryDir dir;
  for (const char* name : {"a.png", "b.JPG", "notes.txt"}) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  Answers answers;
  Answers second;
  FileDialogImagePicker picker;
  picker.pickImages(answers.done());
  auto* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(dialog->selectedNameFilter(), imageNameFilter());
  for (const char* ext : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp", "*.PNG", "*.WEBP"}) {
    EXPECT_TRUE(imageNameFilter().contains(QLatin1String(ext))) << ext;
  }
  EXPECT_TRUE(answers.got.empty()) << "nothing is answered while the dialog is open";

  // A second ask while the dialog is open picks nothing and leaves the dialog to the first.
  picker.pickImages(second.done());
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0], QStringList{});
  EXPECT_EQ(openDialog(), dialog);

  dialog->setDirectory(dir.path());
  dialog->selectFile(QStringLiteral("\"b.JPG\" \"a.png\""));
  dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], (QStringList{dir.filePath("b.JPG"), dir.filePath("a.png")}));
}

TEST(FileDialogImagePicker, CancelAndEscapePickNothingOnce) {
  enum class Close { cancel, escape };
  for (const Close how : {Close::cancel, Close::escape}) {
    Answers answers;
    FileDialogImagePicker picker;
    picker.pickImages(answers.done());
    auto* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    if (how == Close::cancel) {
      dialog->reject();
    } else {
      QTest::keyClick(dialog, Qt::Key_Escape);
    }
    QApplication::processEvents();
    ASSERT_EQ(answers.got.size(), 1u) << static_cast<int>(how);
    EXPECT_EQ(answers.got[0], QStringList{});
    // The next ask opens a new dialog.
    picker.pickImages(answers.done());
    EXPECT_NE(openDialog(), nullptr);
  }
}

} // namespace
} // namespace client::desktop
