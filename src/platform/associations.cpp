#include "platform/associations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QMimeDatabase>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace kv::platform {

namespace {

constexpr const char* kDefaultSection = "[Default Applications]";
constexpr const char* kAddedSection = "[Added Associations]";

// Extensions the shared MIME database has no type for: types of our own.
const QStringList& OwnExtensions() {
    static const QStringList k = {".arc", ".bh", ".enc", ".ha", ".pk3", ".uu", ".xxe", ".kvf", ".pk_"};
    return k;
}

// The database's types for the others (fixed, so that the entry does not
// depend on which version of the database is installed).
const QHash<QString, QString>& KnownTypes() {
    static const QHash<QString, QString> k = {
        {".ace", "application/x-ace"},
        {".arj", "application/x-arj"},
        {".cab", "application/vnd.ms-cab-compressed"},
        {".gz", "application/gzip"},
        {".jar", "application/x-java-archive"},
        {".lha", "application/x-lha"},
        {".lzh", "application/x-lha"},
        {".pak", "application/x-pak"},
        {".rar", "application/vnd.rar"},
        {".tar", "application/x-tar"},
        {".tgz", "application/x-compressed-tar"},
        {".uue", "text/x-uuencode"},
        {".z", "application/x-compress"},
        {".zip", "application/zip"},
        {".zoo", "application/x-zoo"},
    };
    return k;
}

QString Lower(QString ext) {
    ext = ext.trimmed().toLower();
    if (!ext.isEmpty() && !ext.startsWith('.')) ext.prepend('.');
    return ext;
}

QString EnvOr(const char* name, const QString& def) {
    const QString v = qEnvironmentVariable(name);
    return v.isEmpty() ? def : v;
}

QStringList EnvList(const char* name, const QString& def) {
    QStringList out;
    for (const QString& p : EnvOr(name, def).split(':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(p)) out << QDir::cleanPath(p);
    return out;
}

// Desktop-entry string escaping and Exec argument quoting.
QString QuoteExecArg(const QString& arg) {
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needs = arg.isEmpty();
    for (QChar c : arg) needs = needs || kReserved.contains(c);
    QString a = arg;
    a.replace("%", "%%");
    if (!needs) return a;
    QString q;
    for (QChar c : a) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    return '"' + q + '"';
}

QString EscapeString(const QString& s) {
    QString out;
    for (QChar c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

QString UnescapeString(const QString& s) {
    QString out;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const QChar n = s[++i];
            out += n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n == 's' ? QChar(' ') : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The program part of an Exec value (first argument, unquoted).
QString ExecProgram(const QString& exec) {
    const QString e = UnescapeString(exec).trimmed();
    QString prog;
    if (e.startsWith('"')) {
        for (int i = 1; i < e.size(); ++i) {
            if (e[i] == '\\' && i + 1 < e.size()) {
                prog += e[++i];
            } else if (e[i] == '"') {
                return prog;
            } else {
                prog += e[i];
            }
        }
        return QString();  // unterminated quote
    }
    return e.section(QRegularExpression("\\s+"), 0, 0);
}

// "Key=value" in the [Desktop Entry] group of a desktop file.
QString DesktopKey(const QString& file, const QString& key) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    bool inGroup = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith('[')) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const int eq = line.indexOf('=');
        if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
    }
    return QString();
}

// The installed desktop file for an id, in the data folders' order
// ("a-b.desktop" may also live as "a/b.desktop").
QString FindDesktopFile(const QString& id) {
    QStringList dirs;
    dirs << TRegArchive::DataHome() << EnvList("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (const QString& d : dirs) {
        const QString p = d + "/applications/" + id;
        if (QFileInfo(p).isFile()) return p;
        for (int dash = id.indexOf('-'); dash >= 0; dash = id.indexOf('-', dash + 1)) {
            QString nested = id;
            nested[dash] = '/';
            if (QFileInfo(d + "/applications/" + nested).isFile()) return d + "/applications/" + nested;
        }
    }
    return QString();
}

// The lines of a mimeapps.list; missing file = empty.
bool ReadText(const QString& path, QString& text) {
    QFile f(path);
    if (!f.exists()) {
        text.clear();
        return true;
    }
    if (!f.open(QIODevice::ReadOnly)) return false;
    text = QString::fromUtf8(f.readAll());
    return true;
}

bool WriteTextAtomically(const QString& path, const QByteArray& bytes) {
    // A list kept as a link (dotfile managers do that) is written where the
    // link points, and stays a link.
    const QFileInfo fi(path);
    const QString target = fi.isSymLink() && !fi.canonicalFilePath().isEmpty() ? fi.canonicalFilePath() : path;
    QDir().mkpath(QFileInfo(target).absolutePath());
    QSaveFile f(target);
    if (!f.open(QIODevice::WriteOnly)) return false;
    if (f.write(bytes) != bytes.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

// Runs a helper of the desktop when it is installed; its failure is not ours.
void RunIfPresent(const QString& program, const QStringList& args) {
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) return;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(exe, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(1000);
    }
}

QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QString() : c;
}

// The icon we install: drawn, so the program needs no picture file.
QImage DrawIcon(int index) {
    QImage img(48, 48, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor body = index == 2 ? QColor(0xc0, 0x8a, 0x2e) : QColor(0x3a, 0x6e, 0xa5);
    p.setBrush(body);
    p.setPen(QPen(body.darker(150), 2));
    p.drawRoundedRect(QRectF(6, 10, 36, 32), 4, 4);
    p.setBrush(body.lighter(140));
    p.drawRect(QRectF(6, 10, 36, 8));
    p.setPen(QPen(Qt::white, 3));
    p.drawLine(QPointF(24, 20), QPointF(24, 38));
    p.drawLine(QPointF(18, 32), QPointF(24, 38));
    p.drawLine(QPointF(30, 32), QPointF(24, 38));
    return img;
}

}  // namespace

TRegArchive::TRegArchive() {
    SetArcExtensions({".ACE", ".ARC", ".ARJ", ".BH", ".CAB", ".ENC", ".GZ", ".HA", ".JAR", ".LHA", ".LZH", ".PAK",
                      ".PK3", ".PK_", ".RAR", ".TAR", ".TGZ", ".UUE", ".UU", ".WAR", ".XXE", ".Z", ".ZIP", ".ZOO"});
}

void TRegArchive::SetArcExtensions(const QStringList& exts) {
    exts_.clear();
    for (const QString& e : exts)
        if (Lower(e) != ".exe" && !e.trimmed().isEmpty()) exts_ << e.trimmed();
}

QString TRegArchive::ProgramPath() const {
    const QString p = program_.isEmpty() ? QCoreApplication::applicationFilePath() : program_;
    const QString c = Canonical(p);
    return c.isEmpty() ? QFileInfo(p).absoluteFilePath() : c;
}

QString TRegArchive::ClassName() const {
    if (ExtDescription == "[Appname]" || ExtDescription == "Delphi32" || ExtDescription.isEmpty())
        return QFileInfo(ProgramPath()).completeBaseName();
    return ExtDescription;
}

QString TRegArchive::ClassDescription() const {
    if (FileDescription == "[Appname file]" || FileDescription == "Delphi32 file" || FileDescription.isEmpty())
        return ClassName() + " file";
    return FileDescription;
}

QString TRegArchive::DesktopId() const {
    QString id = ClassName();
    if (id.endsWith(".exe", Qt::CaseInsensitive)) id.chop(4);
    for (QChar& c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-' && c != '.') c = '_';
    while (id.startsWith('.') || id.startsWith('-')) id.remove(0, 1);
    if (id.isEmpty()) id = "archiver";
    return id + ".desktop";
}

bool TRegArchive::OwnType(const QString& ext) { return OwnExtensions().contains(Lower(ext)); }

QString TRegArchive::MimeTypeFor(const QString& ext) const {
    const QString e = Lower(ext);
    QString base = DesktopId();
    base.chop(8);
    const QString own = "application/x-" + base.toLower() + "-" + e.mid(1).replace('_', '-');
    if (OwnType(e)) return own;
    if (KnownTypes().contains(e)) return KnownTypes().value(e);
    // Extensions given by the caller: the shared database's type when it
    // has one for the name.
    const QMimeType t = QMimeDatabase().mimeTypeForFile("x" + e, QMimeDatabase::MatchExtension);
    if (t.isValid() && !t.isDefault()) return t.name();
    return own;
}

QStringList TRegArchive::Types() const {
    QStringList out;
    for (const QString& e : exts_) {
        const QString t = MimeTypeFor(e);
        if (!out.contains(t)) out << t;
    }
    return out;
}

QString TRegArchive::DataHome() {
    return QDir::cleanPath(EnvOr("XDG_DATA_HOME", QDir::homePath() + "/.local/share"));
}

QString TRegArchive::ConfigHome() { return QDir::cleanPath(EnvOr("XDG_CONFIG_HOME", QDir::homePath() + "/.config")); }

QString TRegArchive::DesktopFilePath() const { return DataHome() + "/applications/" + DesktopId(); }

QString TRegArchive::MimePackagePath() const {
    QString base = DesktopId();
    base.chop(8);
    return DataHome() + "/mime/packages/" + base + ".xml";
}

QString TRegArchive::IconPath() const {
    QString base = DesktopId();
    base.chop(8);
    return DataHome() + "/icons/hicolor/48x48/apps/" + base + ".png";
}

QString TRegArchive::DesktopEntryText(const QStringList& types) const {
    QString param = ParamString();
    // "%1" is the Windows form of "the file"; a field code is never quoted.
    param.replace("\"%1\"", "%1");
    QStringList args;
    for (const QString& a : param.split(' ', Qt::SkipEmptyParts))
        args << (a == "%1" ? QStringLiteral("%f") : QuoteExecArg(a));
    QString base = DesktopId();
    base.chop(8);
    QString t;
    QTextStream s(&t);
    s << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << EscapeString(MenuName.isEmpty() ? ClassName() : MenuName) << "\n"
      << "Comment=" << EscapeString(ClassDescription()) << "\n"
      << "Exec=" << EscapeString(QuoteExecArg(ProgramPath()) + (args.isEmpty() ? QString() : " " + args.join(' ')))
      << "\n"
      << "Icon=" << base << "\n"
      << "Terminal=false\n"
      << "Categories=Utility;Archiving;Compression;\n"
      << "MimeType=" << types.join(';') << ";\n";
    return t;
}

QString TRegArchive::MimePackageText() const {
    QString t;
    QTextStream s(&t);
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    QStringList done;
    for (const QString& e : exts_) {
        if (!OwnType(e)) continue;
        const QString type = MimeTypeFor(e);
        if (done.contains(type)) continue;
        done << type;
        QString desc = ClassDescription().toHtmlEscaped() + " (" + Lower(e).mid(1).toHtmlEscaped() + ")";
        s << "  <mime-type type=\"" << type << "\">\n"
          << "    <comment>" << desc << "</comment>\n"
          << "    <glob pattern=\"*" << Lower(e).toHtmlEscaped() << "\"/>\n"
          << "  </mime-type>\n";
    }
    s << "</mime-info>\n";
    return t;
}

QString TRegArchive::WithDefaults(const QString& text, const QString& desktopId, const QStringList& types) {
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    // For each section: set our default, and put our entry in front of the
    // added associations; the lines of other types stay.
    auto apply = [&](const QString& section) {
        int start = -1;
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].trimmed() == section) {
                start = i;
                break;
            }
        if (start < 0) {
            if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
            lines << section;
            start = int(lines.size()) - 1;
        }
        int end = start + 1;
        while (end < lines.size() && !lines[end].trimmed().startsWith('[')) ++end;
        QStringList missing = types;
        for (int i = start + 1; i < end; ++i) {
            const QString l = lines[i];
            const int eq = l.indexOf('=');
            if (eq <= 0 || l.trimmed().startsWith('#')) continue;
            const QString type = l.left(eq).trimmed();
            if (!missing.contains(type)) continue;
            missing.removeAll(type);
            QStringList ids = l.mid(eq + 1).trimmed().split(';', Qt::SkipEmptyParts);
            // Ours in front; the others stay behind it, so that taking ours
            // out again gives them back their place.
            ids.removeAll(desktopId);
            ids.prepend(desktopId);
            lines[i] = type + "=" + ids.join(';') + ";";
        }
        // The types not listed yet go at the end of the section (before
        // the blank lines that part it from the next).
        int at = end;
        while (at > start + 1 && lines[at - 1].trimmed().isEmpty()) --at;
        for (const QString& type : missing) lines.insert(at++, type + "=" + desktopId + ";");
    };
    apply(kDefaultSection);
    apply(kAddedSection);
    return lines.join('\n') + '\n';
}

QString TRegArchive::WithoutEntry(const QString& text, const QString& desktopId) {
    QStringList lines = text.split('\n');
    const bool endsWithNewline = text.endsWith('\n');
    if (endsWithNewline) lines.removeLast();
    QStringList out;
    bool ourSection = false;
    for (const QString& l : lines) {
        const QString t = l.trimmed();
        if (t.startsWith('[')) {
            ourSection = t == kDefaultSection || t == kAddedSection || t == "[Removed Associations]";
            out << l;
            continue;
        }
        const int eq = l.indexOf('=');
        if (!ourSection || eq <= 0 || t.startsWith('#')) {
            out << l;
            continue;
        }
        QStringList ids = l.mid(eq + 1).trimmed().split(';', Qt::SkipEmptyParts);
        if (!ids.contains(desktopId)) {
            out << l;
            continue;
        }
        ids.removeAll(desktopId);
        if (!ids.isEmpty()) out << l.left(eq).trimmed() + "=" + ids.join(';') + ";";
    }
    return out.join('\n') + (endsWithNewline || text.isEmpty() ? "\n" : "");
}

QString TRegArchive::DefaultFor(const QString& mimeType) {
    QStringList desktops;
    for (const QString& d : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(':', Qt::SkipEmptyParts))
        desktops << d.toLower();
    auto lists = [&](const QString& dir) {
        QStringList l;
        for (const QString& d : desktops) l << dir + "/" + d + "-mimeapps.list";
        l << dir + "/mimeapps.list";
        return l;
    };
    QStringList files;
    files << lists(ConfigHome());
    for (const QString& d : EnvList("XDG_CONFIG_DIRS", "/etc/xdg")) files << lists(d);
    files << lists(DataHome() + "/applications");
    for (const QString& d : EnvList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) files << lists(d + "/applications");
    for (const QString& file : files) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
        bool inDefaults = false;
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine()).trimmed();
            if (line.startsWith('[')) {
                inDefaults = line == kDefaultSection;
                continue;
            }
            const int eq = line.indexOf('=');
            if (!inDefaults || eq <= 0 || line.left(eq).trimmed() != mimeType) continue;
            for (const QString& id : line.mid(eq + 1).split(';', Qt::SkipEmptyParts))
                if (!FindDesktopFile(id.trimmed()).isEmpty()) return id.trimmed();
        }
    }
    return QString();
}

bool TRegArchive::CheckAssociations() const {
    const QString self = ProgramPath();
    if (self.isEmpty() || exts_.isEmpty()) return false;
    QHash<QString, bool> runsUs;  // desktop id -> its Exec runs this program
    for (const QString& type : Types()) {
        const QString id = DefaultFor(type);
        if (id.isEmpty()) return false;
        auto it = runsUs.find(id);
        if (it == runsUs.end()) {
            QString prog = ExecProgram(DesktopKey(FindDesktopFile(id), "Exec"));
            if (!prog.isEmpty() && !prog.contains('/')) prog = QStandardPaths::findExecutable(prog);
            it = runsUs.insert(id, !prog.isEmpty() && Canonical(prog) == self);
        }
        if (!*it) return false;
    }
    return true;
}

bool TRegArchive::RegisterExtensions() {
    const QStringList types = Types();
    bool ok = true;
    // The icon first: the entry names it.
    QDir().mkpath(QFileInfo(IconPath()).absolutePath());
    {
        QSaveFile f(IconPath());
        ok = f.open(QIODevice::WriteOnly) && DrawIcon(IconIndex).save(&f, "PNG") && f.commit() && ok;
    }
    bool anyOwn = false;
    for (const QString& e : exts_) anyOwn = anyOwn || OwnType(e);
    if (anyOwn) {
        ok = WriteTextAtomically(MimePackagePath(), MimePackageText().toUtf8()) && ok;
        RunIfPresent("update-mime-database", {DataHome() + "/mime"});
    }
    if (!WriteTextAtomically(DesktopFilePath(), DesktopEntryText(types).toUtf8())) return false;
    const QString list = ConfigHome() + "/mimeapps.list";
    QString text;
    if (!ReadText(list, text)) return false;
    if (!WriteTextAtomically(list, WithDefaults(text, DesktopId(), types).toUtf8())) return false;
    RunIfPresent("update-desktop-database", {DataHome() + "/applications"});
    return ok;
}

bool TRegArchive::UnregisterExtensions() {
    bool ok = true;
    const QString list = ConfigHome() + "/mimeapps.list";
    QString text;
    if (!ReadText(list, text)) {
        ok = false;
    } else if (QFileInfo::exists(list)) {
        const QString after = WithoutEntry(text, DesktopId());
        if (after != text) ok = WriteTextAtomically(list, after.toUtf8()) && ok;
    }
    if (QFileInfo::exists(IconPath())) ok = QFile::remove(IconPath()) && ok;
    if (QFileInfo::exists(MimePackagePath())) {
        ok = QFile::remove(MimePackagePath()) && ok;
        RunIfPresent("update-mime-database", {DataHome() + "/mime"});
    }
    if (QFileInfo::exists(DesktopFilePath())) {
        ok = QFile::remove(DesktopFilePath()) && ok;
        RunIfPresent("update-desktop-database", {DataHome() + "/applications"});
    }
    return ok;
}

bool TRegArchive::Loaded() {
    if (!ActivateOnStartup || !OnAssociation) return true;
    const bool ok = CheckAssociations();
    if (!ok) OnAssociation(this, ClassName().toUpper());
    return ok;
}

}  // namespace kv::platform
