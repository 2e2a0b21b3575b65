// Images for a prompt: reading the files the user picked into attachments under the per-message
// count and per-file size limits, and the encoded size of a prompt, which the session service
// refuses past 64 MiB.
//
//   auto picked = readImageAttachments({"/tmp/a.png", "/tmp/b.heic"}, alreadyAttached);
//   if (picked) { picked->attachments; picked->errors; }   // else: a file could not be read
//   if (encodedPromptBytes(sessionId, text, attachments) > kSessionPromptLimit) refuse();
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <QString>
#include <QStringList>

#include "client/core/composer_attachment.h"

namespace client::chat {

using core::ComposerAttachment;

inline constexpr int kMaxImagesPerMessage = 8;
inline constexpr qint64 kMaxImageBytes = 10'485'760;
// The largest request the session service decodes.
inline constexpr std::uint64_t kSessionPromptLimit = 64ull * 1024 * 1024;

inline const QString kTooManyImagesText = QStringLiteral("Up to 8 images per message.");
inline const QString kPromptTooLargeText =
    QStringLiteral("These images are larger than 64 MB together and were not sent.");

struct AttachmentPickResult {
  std::vector<ComposerAttachment> attachments;
  QStringList errors;
};

// The MIME type for a file name's extension, or the empty text when it is not an image we send.
[[nodiscard]] QString imageMimeType(const QString& fileName);

// Looks at the files in order: the count limit ends the pick, an unsupported type or a file over
// the size limit is reported and skipped. A file's size is checked before it is read. The error
// is a file that could not be read; it fails the whole pick.
[[nodiscard]] std::expected<AttachmentPickResult, QString>
readImageAttachments(const QStringList& paths, int alreadyAttached);

// The size of the SendPrompt request that carries this text and these images.
[[nodiscard]] std::uint64_t encodedPromptBytes(const QString& sessionId, const QString& text,
                                               const std::vector<ComposerAttachment>& images);

} // namespace client::chat
