#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <string_view>
#include <utility>

#include "SettingsFile.h"

namespace tevra::app {
namespace {

// Names equal without regard to case have the same folded form, the one the
// indexes are keyed by.
QString folded(const QString& name) { return name.toCaseFolded(); }

QString unquoted(QString value) {
  value = value.trimmed();
  if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
    value = value.mid(1, value.size() - 2);
  return value;
}

// A line without its surrounding blanks. QString::fromUtf8 drops a
// byte-order mark that begins its input, so a line would read differently
// with and without blanks before one: marks at the start go in either case,
// and a file reads back the same after it is written.
QString lineText(std::string_view bytes) {
  QString line = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).trimmed();
  while (line.startsWith(QChar(0xFEFF))) line = line.mid(1).trimmed();
  return line;
}

}  // namespace

TIniFile TIniFile::load(const QString& path, QString* error) {
  if (error) error->clear();
  const TSettingsFileRead file = ReadSettingsFile(QFile::encodeName(path).toStdString());
  if (file.status == TSettingsFileRead::Status::Failed && error)
    *error = QString::fromStdString(file.error);
  if (file.status != TSettingsFileRead::Status::Read) return {};
  return parse(QByteArray(file.text.data(), static_cast<qsizetype>(file.text.size())));
}

TIniFile TIniFile::parse(const QByteArray& text) {
  TIniFile ini;
  Section* current = nullptr;
  std::string_view rest = WithoutByteOrderMark({text.constData(), std::size_t(text.size())});
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const QString line = lineText(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      const QString name = line.mid(1, line.size() - 2).trimmed();
      current = ini.findSection(name);
      if (!current) current = &ini.addSection(name);
      continue;
    }
    const auto equals = line.indexOf(u'=');
    if (!current || equals <= 0 || line.startsWith(u';')) continue;
    const QString key = line.left(equals).trimmed();
    // As with the system's profile reader, the first of two equal keys wins.
    const QString name = folded(key);
    if (current->keyIndex.contains(name)) continue;
    current->keyIndex.insert(name, current->entries.size());
    current->entries.push_back({key, line.mid(equals + 1)});
  }
  return ini;
}

TIniFile::Section& TIniFile::addSection(const QString& name) {
  sectionIndex_.insert(folded(name), sections_.size());
  return sections_.emplace_back(Section{name, {}, {}});
}

const TIniFile::Section* TIniFile::findSection(const QString& name) const {
  const auto found = sectionIndex_.constFind(folded(name));
  return found == sectionIndex_.cend() ? nullptr : &sections_[*found];
}

TIniFile::Section* TIniFile::findSection(const QString& name) {
  // The const lookup on this same, non-const object: casting its result back
  // is sound.
  return const_cast<Section*>(std::as_const(*this).findSection(name));
}

std::optional<QString> TIniFile::value(const QString& section, const QString& key) const {
  const Section* found = findSection(section);
  if (!found) return std::nullopt;
  const auto entry = found->keyIndex.constFind(folded(key));
  if (entry == found->keyIndex.cend()) return std::nullopt;
  return unquoted(found->entries[*entry].value);
}

void TIniFile::setValue(const QString& section, const QString& key, const QString& value) {
  Section* found = findSection(section);
  if (!found) found = &addSection(section);
  const QString name = folded(key);
  if (const auto known = found->keyIndex.constFind(name); known != found->keyIndex.cend()) {
    found->entries[*known].value = value;
    return;
  }
  found->keyIndex.insert(name, found->entries.size());
  found->entries.push_back({key, value});
}

QByteArray TIniFile::toText() const {
  QByteArray text;
  for (const Section& section : sections_) {
    if (!text.isEmpty()) text += "\r\n";
    text += '[' + section.name.toUtf8() + "]\r\n";
    for (const Entry& entry : section.entries)
      text += entry.key.toUtf8() + '=' + entry.value.toUtf8() + "\r\n";
  }
  return text;
}

bool TIniFile::save(const QString& path) const {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(toText());
  return file.commit();
}

}  // namespace tevra::app
