#include "client/desktop/external_apps.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace client::desktop {
namespace {

// How long a started program may take to run its first line: a safety net, never waited out when
// things work; two busy cores under the sanitizer took more than 10 s.
constexpr int kPatienceMs = 60'000;

TEST(DesktopEntry, ExecLinesBecomeArgumentsWithThePathPutIn) {
  struct Case {
    QString exec;
    QStringList expected;
  };
  const QString path = QStringLiteral("/home/u/my project");
  const Case cases[] = {
      {"code %F", {"code", path}},
      {"code --new-window %U %i %c %k", {"code", "--new-window", path}},
      {"ed %f", {"ed", path}},
      {"ed", {"ed"}},
      {R"("/opt/My Editor/bin/ed" --x "a \"b\" \\c" %u)",
       {"/opt/My Editor/bin/ed", "--x", R"(a "b" \c)", path}},
      {"ed --pct=100%% %%", {"ed", "--pct=100%", "%"}},
      {"ed --file=%f", {"ed", "--file=" + path}},
      {"  ed   %d %D %n %N %v %m  ", {"ed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandExec(c.exec, path), c.expected) << c.exec.toStdString();
  }
}

TEST(DesktopEntry, OnlyTheMainGroupIsReadAndValuesAreUnescaped) {
  const auto entry = parseDesktopEntry(R"(# comment
[Desktop Entry]
Type=Application
Name=My\sEditor
Name[de]=Mein Editor
Exec=ed %F
Icon = ed-icon
TryExec=ed
NoDisplay=false
Categories=Development;TextEditor;
MimeType=text/plain;inode/directory
[Desktop Action new]
Name=Other
Exec=other
Hidden=true
)");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "My Editor");
  EXPECT_EQ(entry->exec, "ed %F");
  EXPECT_EQ(entry->icon, "ed-icon");
  EXPECT_EQ(entry->tryExec, "ed");
  EXPECT_FALSE(entry->hidden);
  EXPECT_FALSE(entry->noDisplay);
  EXPECT_EQ(entry->categories, (QStringList{"Development", "TextEditor"}));
  EXPECT_EQ(entry->mimeTypes, (QStringList{"text/plain", "inode/directory"}));
  EXPECT_FALSE(parseDesktopEntry("Name=x\nExec=y\n").has_value());
}

TEST(DesktopEntry, OurOwnEntryHandsAVaroLinkToTheExecutable) {
  QFile file(QStringLiteral(VARO_DESKTOP_ENTRY));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto entry = parseDesktopEntry(file.readAll());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "Application");
  EXPECT_TRUE(entry->mimeTypes.contains("x-scheme-handler/varo"));
  EXPECT_EQ(entry->icon, "varo");
  const QString link = "varo://pair?host=10.0.0.7&port=50051&token=a b";
  EXPECT_EQ(expandExec(entry->exec, link), (QStringList{"varo", link}));
}

// Two data folders of applications whose commands record their arguments and working folder.
class XdgApps : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    home = tmp.path() + "/home";
    system = tmp.path() + "/system";
    out = tmp.path() + "/out";
    QDir().mkpath(out);
    record = tmp.path() + "/record";
    write(record, "#!/bin/sh\nname=$1; shift\npwd > \"" + out +
                      "/$name.cwd\"\n"
                      ": > \"" +
                      out +
                      "/$name.tmp\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                      out +
                      "/$name.tmp\"; done\n"
                      "mv \"" +
                      out + "/$name.tmp\" \"" + out + "/$name.argv\"\n");
    QFile::setPermissions(record, QFile::permissions(record) | QFile::ExeOwner);

    app(system, "editor", "Name=Editor\nCategories=Development;TextEditor;\nIcon=editor",
        "editor --open %F %i");
    app(system, "vendor/ide", "Name=An IDE\nCategories=Development;IDE;\nIcon=ide", "ide");
    app(system, "term", "Name=Term\nCategories=System;TerminalEmulator;\nIcon=term", "term -e %f");
    app(system, "files", "Name=Files\nMimeType=inode/directory;\nIcon=" + tmp.path() + "/files.png",
        "files %U");
    app(system, "noicon", "Name=No Icon\nCategories=TextEditor;", "noicon %f");
    app(system, "hidden", "Name=Hidden\nCategories=TextEditor;\nHidden=true\nIcon=editor", "h");
    app(system, "nodisplay", "Name=NoDisplay\nCategories=TextEditor;\nNoDisplay=true\nIcon=editor",
        "n");
    app(system, "gone", "Name=Gone\nCategories=TextEditor;\nTryExec=/nonexistent/ed\nIcon=editor",
        "g");
    app(system, "console", "Name=Console\nCategories=TextEditor;\nTerminal=true\nIcon=editor", "c");
    app(system, "player", "Name=Player\nCategories=AudioVideo;\nIcon=editor", "p");
    app(system, "shadowed", "Name=Shadowed\nCategories=TextEditor;\nIcon=editor", "s");
    app(home, "shadowed", "Name=Shadowed\nCategories=TextEditor;\nHidden=true", "s");

    QImage png(48, 48, QImage::Format_ARGB32);
    png.fill(QColor(200, 30, 30, 128));
    QDir().mkpath(system + "/icons/hicolor/48x48/apps");
    ASSERT_TRUE(png.save(system + "/icons/hicolor/48x48/apps/editor.png"));
    ASSERT_TRUE(png.save(tmp.path() + "/files.png"));
    QDir().mkpath(system + "/icons/hicolor/scalable/apps");
    write(system + "/icons/hicolor/scalable/apps/term.svg",
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
          R"(<rect width="16" height="16" fill="#00f"/></svg>)");
    QDir().mkpath(system + "/pixmaps");
    ASSERT_TRUE(png.save(system + "/pixmaps/ide.png"));

    project = tmp.path() + "/project";
    QDir().mkpath(project);
    write(project + "/run.sh", "#!/bin/sh\necho ran\n");
  }

  void write(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
  }
  void app(const QString& dataDir, const QString& name, const QString& keys, const QString& exec) {
    write(dataDir + "/applications/" + name + ".desktop",
          "[Desktop Entry]\nType=Application\n" + keys + "\nExec=" + record + " " + exec + "\n");
  }
  MethodResult call(ExternalApps& apps, const QString& method, const QVariant& args = {}) {
    std::optional<MethodResult> out;
    apps.handle({method, args}, [&](MethodResult r) { out = std::move(r); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return out.has_value(); }, kPatienceMs));
    return out.value_or(std::unexpected(ChannelError::platform("none", "none")));
  }
  std::pair<QStringList, QString> recorded(const QString& name) {
    const QString argv = out + "/" + name + ".argv";
    if (!QTest::qWaitFor([&] { return QFile::exists(argv); }, kPatienceMs)) {
      return {};
    }
    QFile a(argv);
    QFile c(out + "/" + name + ".cwd");
    (void)a.open(QIODevice::ReadOnly);
    (void)c.open(QIODevice::ReadOnly);
    QStringList args = QString::fromUtf8(a.readAll()).split('\n');
    args.removeLast();
    return {args, QString::fromUtf8(c.readAll()).trimmed()};
  }

  QTemporaryDir tmp;
  QString home, system, out, record, project;
};

TEST_F(XdgApps, TheListHasTheStartableEditorsFileManagersAndTerminalsWithTheirIcons) {
  ExternalApps apps({.dataDirs = {home, system}});
  const auto result = call(apps, "list");
  ASSERT_TRUE(result.has_value());
  QStringList ids;
  QStringList names;
  for (const auto& item : result->toList()) {
    const auto map = item.toMap();
    ids << map.value("id").toString();
    names << map.value("name").toString();
    QImage icon;
    ASSERT_TRUE(icon.loadFromData(map.value("icon").toByteArray(), "PNG"));
    EXPECT_EQ(icon.size(), QSize(64, 64));
    EXPECT_TRUE(icon.hasAlphaChannel());
  }
  EXPECT_EQ(ids,
            (QStringList{"vendor-ide.desktop", "editor.desktop", "files.desktop", "term.desktop"}));
  EXPECT_EQ(names, (QStringList{"An IDE", "Editor", "Files", "Term"}));

  ExternalApps none({.dataDirs = {tmp.path() + "/nothing"}});
  const auto empty = call(none, "list");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->toList().isEmpty());
}

TEST_F(XdgApps, OpenStartsTheApplicationInTheFolderAndATerminalNeverGetsAFile) {
  ExternalApps apps({.dataDirs = {home, system}});
  const QString script = project + "/run.sh";
  struct Case {
    QString id;
    QString path;
    QString name;
    QStringList argv;
  };
  const Case cases[] = {
      {"editor.desktop", project, "editor", {"--open", project}},
      {"editor.desktop", script, "editor", {"--open", script}},
      {"files.desktop", project, "files", {project}},
      {"term.desktop", project, "term", {"-e", project}},
      {"term.desktop", script, "term", {"-e", project}},
      {"noicon.desktop", script, "noicon", {script}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.id + " " + c.path).toStdString());
    QFile::remove(out + "/" + c.name + ".argv");
    const auto result = call(apps, "open", QVariantMap{{"id", c.id}, {"path", c.path}});
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_FALSE(result->isValid()) << "a successful open answers no value";
    const auto [argv, cwd] = recorded(c.name);
    EXPECT_EQ(argv, c.argv);
    EXPECT_EQ(cwd, project);
  }
}

TEST_F(XdgApps, OpenRefusesWhatIsNotInstalledAndReportsAFailedStart) {
  ExternalApps apps({.dataDirs = {home, system}});
  struct Case {
    QVariant args;
    QString code;
    QString message;
  };
  const Case cases[] = {
      {QVariant(), "not_found", "app not installed: ?"},
      {QVariantMap{{"path", project}}, "not_found", "app not installed: ?"},
      {QVariantMap{{"id", "editor.desktop"}}, "not_found", "app not installed: editor.desktop"},
      {QVariantMap{{"id", "player.desktop"}, {"path", project}}, "not_found",
       "app not installed: player.desktop"},
      {QVariantMap{{"id", "hidden.desktop"}, {"path", project}}, "not_found",
       "app not installed: hidden.desktop"},
      {QVariantMap{{"id", "shadowed.desktop"}, {"path", project}}, "not_found",
       "app not installed: shadowed.desktop"},
      {QVariantMap{{"id", "nope.desktop"}, {"path", project}}, "not_found",
       "app not installed: nope.desktop"},
  };
  for (const auto& c : cases) {
    const auto result = call(apps, "open", c.args);
    ASSERT_FALSE(result.has_value()) << c.message.toStdString();
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }

  write(home + "/applications/broken.desktop",
        "[Desktop Entry]\nType=Application\nName=Broken\nCategories=TextEditor;\n"
        "Exec=/nonexistent/editor %f\n");
  const auto failed = call(apps, "open", QVariantMap{{"id", "broken.desktop"}, {"path", project}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "open_failed");
  EXPECT_FALSE(failed.error().message.isEmpty());

  const auto unknown = call(apps, "launch");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), ChannelError::Kind::notImplemented);

  MethodChannels channels;
  std::optional<MethodResult> missing;
  channels.invoke(kExternalAppsChannel, {"list", {}}, [&](MethodResult r) { missing = r; });
  ASSERT_TRUE(missing.has_value() && !missing->has_value());
  EXPECT_EQ(missing->error().kind(), ChannelError::Kind::missingHandler);
}

} // namespace
} // namespace client::desktop
