#include "client/chat/image_attachments.h"

#include <QFile>
#include <QFileInfo>

namespace client::chat {
namespace {

std::uint64_t varintSize(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field with a one-byte tag; proto3 leaves out an empty string or bytes field
// but always writes a present message.
std::uint64_t stringField(std::uint64_t length) {
  return length == 0 ? 0 : 1 + varintSize(length) + length;
}
std::uint64_t messageField(std::uint64_t length) {
  return 1 + varintSize(length) + length;
}

QString quoted(const QString& name) {
  return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

QString imageMimeType(const QString& fileName) {
  const auto dot = fileName.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) {
    return {};
  }
  const QString ext = fileName.mid(dot + 1).toLower();
  if (ext == u"png") {
    return QStringLiteral("image/png");
  }
  if (ext == u"jpg" || ext == u"jpeg") {
    return QStringLiteral("image/jpeg");
  }
  if (ext == u"gif") {
    return QStringLiteral("image/gif");
  }
  if (ext == u"webp") {
    return QStringLiteral("image/webp");
  }
  return {};
}

std::expected<AttachmentPickResult, QString> readImageAttachments(const QStringList& paths,
                                                                  int alreadyAttached) {
  AttachmentPickResult result;
  for (const QString& path : paths) {
    if (alreadyAttached + static_cast<int>(result.attachments.size()) >= kMaxImagesPerMessage) {
      result.errors << kTooManyImagesText;
      break;
    }
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString mime = imageMimeType(name);
    if (mime.isEmpty()) {
      result.errors << quoted(name) +
                           QStringLiteral(" is not a supported image type (PNG, JPEG, GIF, WebP).");
      continue;
    }
    const QString tooLarge =
        quoted(name) + QStringLiteral(" is larger than 10 MB and was not attached.");
    // The size is known before reading, so a huge file is never loaded.
    if (QFileInfo(path).size() > kMaxImageBytes) {
      result.errors << tooLarge;
      continue;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      return std::unexpected(file.errorString());
    }
    // One byte past the limit shows a file that grew since its size was read.
    QByteArray bytes = file.read(kMaxImageBytes + 1);
    if (file.error() != QFileDevice::NoError) {
      return std::unexpected(file.errorString());
    }
    if (bytes.size() > kMaxImageBytes) {
      result.errors << tooLarge;
      continue;
    }
    result.attachments.push_back({name, mime, std::move(bytes)});
  }
  return result;
}

std::uint64_t encodedPromptBytes(const QString& sessionId, const QString& text,
                                 const std::vector<ComposerAttachment>& images) {
  std::uint64_t total = stringField(static_cast<std::uint64_t>(sessionId.toUtf8().size()));
  if (!text.isEmpty()) {
    const auto textContent = stringField(static_cast<std::uint64_t>(text.toUtf8().size()));
    total += messageField(messageField(textContent));
  }
  for (const auto& image : images) {
    const auto imageContent =
        stringField(static_cast<std::uint64_t>(image.bytes.size())) +
        stringField(static_cast<std::uint64_t>(image.mimeType.toUtf8().size()));
    total += messageField(messageField(imageContent));
  }
  return total;
}

} // namespace client::chat
