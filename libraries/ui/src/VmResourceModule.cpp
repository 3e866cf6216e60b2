/*
 * Opens an external Qt resource file holding pictures and strings, and hands them out by number.
 * Load tries the candidate names in each folder in turn, registers the first usable file under a
 * root of its own and reads its string table into memory. The picture loaders then read through
 * ResourcePath. A constructor either ends with a registered module or throws, and the destructor
 * undoes the registration with the same path and root.
 */
#include "VmResourceModule.h"

#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <atomic>

#include "VmExceptionText.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"

#ifndef VMUI_DATA_DIR
#define VMUI_DATA_DIR "/usr/local/share/pairwell"
#endif

namespace {

// A module is our own small data file; anything larger is not one.
const qint64 kMaxModuleSize = 64 * 1024 * 1024;
const qsizetype kMaxStringTable = 1024 * 1024;

// Numbers the roots, so that equal ids in two open modules, or one file opened twice, do not
// collide.
std::atomic<int> g_moduleSerial{0};

// Reads "<id><TAB><text>" lines with C escapes; '#' starts a comment line.
std::map<UINT, std::string> ParseStringTable(const QByteArray& data) {
  std::map<UINT, std::string> table;
  // Load reads up to one byte more than the limit, so an oversized table arrives here too long and
  // is refused whole, not cut short.
  if (data.size() > kMaxStringTable) return table;
  for (const QByteArray& rawLine : data.split('\n')) {
    QByteArray line = rawLine;
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith('#')) continue;
    int tab = line.indexOf('\t');
    // Skips lines with no tab and lines with nothing before it.
    if (tab <= 0) continue;
    bool ok = false;
    uint id = line.left(tab).toUInt(&ok);
    if (!ok || id > 0xFFFF) continue;
    std::string text;
    for (qsizetype i = tab + 1; i < line.size(); ++i) {
      char c = line[i];
      // A backslash before n, t or r gives the control character, and before anything else that
      // character itself, so a doubled backslash gives one. A lone backslash at the end of a line
      // is kept.
      if (c == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        switch (e) {
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          default: text += e; break;
        }
      } else {
        text += c;
      }
    }
    // When an id occurs twice, the later line wins.
    table[id] = text;
  }
  return table;
}

// Names are joined to a folder, so one with a separator, or a dot name, could lead out of it.
bool IsBareName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name != "." && name != "..";
}

}  // namespace

VmResourceModule::VmResourceModule(const CStringTokenizer& candidates) { Load(candidates, DefaultFolders()); }

VmResourceModule::VmResourceModule(const std::string& candidates) {
  Load(CStringTokenizer(candidates, ";", true), DefaultFolders());
}

VmResourceModule::VmResourceModule(const CStringTokenizer& candidates, const std::vector<std::string>& folders) {
  Load(candidates, folders);
}

VmResourceModule::~VmResourceModule() {
  if (!m_path.empty()) QResource::unregisterResource(QString::fromStdString(m_path), m_root);
}

// The order is the search priority: the program's folder, the share folder beside it, then the
// built-in path. A program in /opt/x/bin adds a folder beginning /opt/x/bin/../share.
std::vector<std::string> VmResourceModule::DefaultFolders() {
  std::vector<std::string> folders;
  std::string program = VmFsPath::GetModuleFilePath().GetFolder();
  if (!program.empty()) {
    folders.push_back(program);
    // An installed program keeps its data in the share folder of its own
    // prefix, wherever that prefix was put.
    std::string prefixData = program;
    if (prefixData.back() != '/') prefixData += '/';
    folders.push_back(prefixData + "../share/pairwell");
  }
  folders.push_back(VMUI_DATA_DIR);
  return folders;
}

void VmResourceModule::Load(const CStringTokenizer& candidates, const std::vector<std::string>& folders) {
  // Folders are the outer loop, so a later candidate in the first folder beats the first candidate
  // in a later folder.
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    for (const std::string& name : candidates) {
      if (!IsBareName(name)) continue;
      std::string path = folder;
      if (path.back() != '/') path += '/';
      path += name;
      QFileInfo info(QString::fromStdString(path));
      if (!info.isFile() || info.size() <= 0 || info.size() > kMaxModuleSize) continue;
      QString root = QStringLiteral("/vmresmod/%1").arg(++g_moduleSerial);
      // The absolute path is what the destructor passes back, so it still matches if the working
      // directory changes.
      QString absolute = info.absoluteFilePath();
      // A file that Qt does not accept as a resource is passed over and the search goes on.
      if (!QResource::registerResource(absolute, root)) continue;
      m_path = absolute.toStdString();
      m_root = root;
      QFile strings(ResourcePath("STRING", QStringLiteral("strings.txt")));
      // The string table is optional; without it LoadString answers with empty text for every id.
      if (strings.open(QIODevice::ReadOnly)) m_strings = ParseStringTable(strings.read(kMaxStringTable + 1));
      return;
    }
  }
  throw Error::VmExceptionText(FormatStr("Failed to load resource from modules: '%s'", candidates.Join(", ").c_str()),
                               "", 0);
}

QString VmResourceModule::ResourcePath(const char* type, const QString& name) const {
  // Root "/vmresmod/3", type BITMAP and name 104 give ":/vmresmod/3/BITMAP/104".
  return QStringLiteral(":%1/%2/%3").arg(m_root, QString::fromLatin1(type), name);
}

QImage VmResourceModule::LoadBitmap(UINT id) const {
  QImage image;
  if (m_path.empty()) return image;
  QFile f(ResourcePath("BITMAP", QString::number(id)));
  if (f.open(QIODevice::ReadOnly)) image.loadFromData(f.readAll());
  return image;
}

QIcon VmResourceModule::LoadIcon(UINT id) const {
  if (m_path.empty()) return QIcon();
  QImage image;
  QFile f(ResourcePath("ICON", QString::number(id)));
  if (!f.open(QIODevice::ReadOnly) || !image.loadFromData(f.readAll())) return QIcon();
  return QIcon(QPixmap::fromImage(image));
}

std::string VmResourceModule::LoadString(UINT id) const {
  auto it = m_strings.find(id);
  return it == m_strings.end() ? std::string() : it->second;
}
