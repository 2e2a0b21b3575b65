// What the composer hands to a session with a prompt, and what comes back to it when the server
// never accepted that prompt.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

namespace client::core {

// An image attached to a prompt in the composer.
struct ComposerAttachment {
  QString fileName;
  QString mimeType;
  QByteArray bytes;
  friend bool operator==(const ComposerAttachment&, const ComposerAttachment&) = default;
};

// A prompt the server never accepted, handed back to the composer.
struct FailedSend {
  QString text;
  std::vector<ComposerAttachment> attachments;
  friend bool operator==(const FailedSend&, const FailedSend&) = default;
};

} // namespace client::core
