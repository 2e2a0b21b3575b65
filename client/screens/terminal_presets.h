// The terminal presets section's rules: the one-line preview of a preset's command line, and the
// edit dialog's draft built from its four text fields.
//
//   commandPreview(preset)                  // "$ FOO=1 bash -l 'My Documents'"
//   PresetDraft d = PresetDraft::from(preset);
//   d.arguments = "-l\n\n  x ";             // args -l and x
//   d.preset()                              // what Save sends
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QVariantMap>

#include "varo/registry/v1/registry.pb.h"

namespace client::screens {

using TerminalPreset = varo::registry::v1::TerminalPreset;
using EnvEntries = std::vector<std::pair<QString, QString>>;

// "One argument per line": lines trimmed, empty ones dropped.
[[nodiscard]] std::vector<QString> parseArgumentLines(const QString& text);
// "One KEY=value per line": lines trimmed; blank lines and lines without a key before their
// first "=" are dropped; a later line with a used key replaces its value in its first place.
[[nodiscard]] EnvEntries parseEnvironmentLines(const QString& text);

// "$", the environment as KEY=value, the trimmed command when not empty, then the arguments.
// An argument holding white space (or nothing at all) is shown single-quoted, so that the line
// reads as the words the terminal really gets.
[[nodiscard]] QString commandPreview(const EnvEntries& env, const QString& command,
                                     const std::vector<QString>& args);
[[nodiscard]] QString terminalPresetCommandPreview(const TerminalPreset& preset);

// The edit dialog's fields. Without a preset all four are empty and the dialog adds one.
struct PresetDraft {
  QString id;
  QString name;
  QString command;
  QString arguments;   // one per line
  QString environment; // one KEY=value per line

  [[nodiscard]] static PresetDraft from(const std::optional<TerminalPreset>& preset);
  [[nodiscard]] bool canSave(bool saving) const { return !saving && !name.trimmed().isEmpty(); }
  [[nodiscard]] TerminalPreset preset() const;
  // The dialog's preview line: the preview of what Save would send, then " [input]".
  [[nodiscard]] QString previewLine() const;
  [[nodiscard]] QString title() const {
    return id.isEmpty() ? QStringLiteral("Add terminal preset")
                        : QStringLiteral("Edit terminal preset");
  }
};

// The views' forms. The draft's fields for a preset (an empty one: a new preset).
[[nodiscard]] QVariantMap presetDraftFields(const TerminalPreset& preset);
// For the dialog's fields: {title, preview, canSave, preset (what Save sends, a
// core::ListedPreset)}.
[[nodiscard]] QVariantMap presetDraftView(const QVariantMap& fields, bool saving);

// The delete dialog's question.
[[nodiscard]] QString deletePresetText(const QString& name);

} // namespace client::screens
