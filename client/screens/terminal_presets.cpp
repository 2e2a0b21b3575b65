#include "client/screens/terminal_presets.h"

#include <algorithm>
#include <map>

#include <QStringList>

#include "client/core/list_rows.h"

namespace client::screens {
namespace {

QString quotedWord(const QString& word) {
  const bool plain = !word.isEmpty() && std::none_of(word.begin(), word.end(), [](QChar c) {
    return c.isSpace() || c == QLatin1Char('\'');
  });
  if (plain) {
    return word;
  }
  QString quoted = word;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The stored map keeps no order of its own; key order keeps the preview stable.
EnvEntries envOf(const TerminalPreset& preset) {
  std::map<std::string, std::string> sorted(preset.env().begin(), preset.env().end());
  EnvEntries env;
  for (const auto& [key, value] : sorted) {
    env.emplace_back(QString::fromStdString(key), QString::fromStdString(value));
  }
  return env;
}

std::vector<QString> argsOf(const TerminalPreset& preset) {
  std::vector<QString> args;
  for (const auto& a : preset.args()) {
    args.push_back(QString::fromStdString(a));
  }
  return args;
}

} // namespace

std::vector<QString> parseArgumentLines(const QString& text) {
  std::vector<QString> args;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString word = line.trimmed();
    if (!word.isEmpty()) {
      args.push_back(word);
    }
  }
  return args;
}

EnvEntries parseEnvironmentLines(const QString& text) {
  EnvEntries env;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    const auto eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) {
      continue;
    }
    QString key = line.left(eq);
    QString value = line.mid(eq + 1);
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == key; });
    if (it != env.end()) {
      it->second = std::move(value);
    } else {
      env.emplace_back(std::move(key), std::move(value));
    }
  }
  return env;
}

QString commandPreview(const EnvEntries& env, const QString& command,
                       const std::vector<QString>& args) {
  QStringList words{QStringLiteral("$")};
  for (const auto& [key, value] : env) {
    words << key + QLatin1Char('=') + value;
  }
  if (const QString c = command.trimmed(); !c.isEmpty()) {
    words << c;
  }
  for (const QString& a : args) {
    words << quotedWord(a);
  }
  return words.join(QLatin1Char(' '));
}

QString terminalPresetCommandPreview(const TerminalPreset& preset) {
  return commandPreview(envOf(preset), QString::fromStdString(preset.command()), argsOf(preset));
}

PresetDraft PresetDraft::from(const std::optional<TerminalPreset>& preset) {
  if (!preset) {
    return {};
  }
  QStringList envLines;
  for (const auto& [key, value] : envOf(*preset)) {
    envLines << key + QLatin1Char('=') + value;
  }
  QStringList argLines;
  for (const QString& a : argsOf(*preset)) {
    argLines << a;
  }
  return {QString::fromStdString(preset->id()), QString::fromStdString(preset->name()),
          QString::fromStdString(preset->command()), argLines.join(QLatin1Char('\n')),
          envLines.join(QLatin1Char('\n'))};
}

TerminalPreset PresetDraft::preset() const {
  TerminalPreset p;
  p.set_id(id.toStdString());
  p.set_name(name.trimmed().toStdString());
  p.set_command(command.trimmed().toStdString());
  for (const QString& a : parseArgumentLines(arguments)) {
    p.add_args(a.toStdString());
  }
  for (const auto& [key, value] : parseEnvironmentLines(environment)) {
    (*p.mutable_env())[key.toStdString()] = value.toStdString();
  }
  return p;
}

QString PresetDraft::previewLine() const {
  return commandPreview(parseEnvironmentLines(environment), command,
                        parseArgumentLines(arguments)) +
         QStringLiteral(" [input]");
}

QVariantMap presetDraftFields(const TerminalPreset& preset) {
  const PresetDraft d = PresetDraft::from(preset);
  return {{QStringLiteral("id"), d.id},
          {QStringLiteral("name"), d.name},
          {QStringLiteral("command"), d.command},
          {QStringLiteral("arguments"), d.arguments},
          {QStringLiteral("environment"), d.environment}};
}

QVariantMap presetDraftView(const QVariantMap& f, bool saving) {
  const PresetDraft d{f.value(QStringLiteral("id")).toString(),
                      f.value(QStringLiteral("name")).toString(),
                      f.value(QStringLiteral("command")).toString(),
                      f.value(QStringLiteral("arguments")).toString(),
                      f.value(QStringLiteral("environment")).toString()};
  return {{QStringLiteral("title"), d.title()},
          {QStringLiteral("preview"), d.previewLine()},
          {QStringLiteral("canSave"), d.canSave(saving)},
          {QStringLiteral("preset"), QVariant::fromValue(core::ListedPreset{d.preset()})}};
}

QString deletePresetText(const QString& name) {
  return QStringLiteral("Delete \"") + name +
         QStringLiteral("\"? Existing terminal sessions keep running.");
}

} // namespace client::screens
