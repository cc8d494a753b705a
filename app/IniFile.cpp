/*
 * Reads, edits and writes INI text held in memory as ordered sections of ordered key/value
 * entries. parse builds the sections line by line. value and setValue find sections and keys by
 * case-insensitive name. toText writes the text back with CRLF endings, and save uses it to
 * replace the file as a whole. Comment lines, lines outside any section and lines without a key
 * are dropped on parse, so a round trip loses them.
 */
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tevra::app {
namespace {

bool sameName(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString unquoted(QString value) {
  value = value.trimmed();
  // After trimming, only one pair of surrounding double quotes is removed: "  \"a b\" " gives a b,
  // while a lone quote is kept.
  if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
    value = value.mid(1, value.size() - 2);
  return value;
}

}  // namespace

TIniFile TIniFile::load(const QString& path) {
  QFile file(path);
  // A file that cannot be opened gives an empty TIniFile, the same as an empty file.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return parse(file.readAll());
}

TIniFile TIniFile::parse(const QByteArray& text) {
  TIniFile ini;
  Section* current = nullptr;
  for (const QByteArray& rawLine : text.split('\n')) {
    const QString line = QString::fromUtf8(rawLine).trimmed();
    // A repeated header, in any letter case, reopens the earlier section, so the keys of both
    // merge into one.
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      const QString name = line.mid(1, line.size() - 2).trimmed();
      current = ini.findSection(name);
      if (!current) current = &ini.sections_.emplace_back(Section{name, {}});
      continue;
    }
    const auto equals = line.indexOf(u'=');
    // The test equals <= 0 skips lines with no '=' and lines that start with '=', which have no
    // key. A ';' comment is skipped even when it contains '='.
    if (!current || equals <= 0 || line.startsWith(u';')) continue;
    const QString key = line.left(equals).trimmed();
    // The value keeps its leading blanks here. value() trims and unquotes it when reading, while
    // toText writes it back as stored.
    const QString value = line.mid(equals + 1);
    // As with the system's profile reader, the first of two equal keys wins.
    bool known = false;
    for (const Entry& entry : current->entries) known = known || sameName(entry.key, key);
    if (!known) current->entries.push_back({key, value});
  }
  return ini;
}

TIniFile::Section* TIniFile::findSection(const QString& name) {
  for (Section& section : sections_)
    if (sameName(section.name, name)) return &section;
  return nullptr;
}

const TIniFile::Section* TIniFile::findSection(const QString& name) const {
  for (const Section& section : sections_)
    if (sameName(section.name, name)) return &section;
  return nullptr;
}

std::optional<QString> TIniFile::value(const QString& section, const QString& key) const {
  const Section* found = findSection(section);
  if (!found) return std::nullopt;
  for (const Entry& entry : found->entries)
    if (sameName(entry.key, key)) return unquoted(entry.value);
  return std::nullopt;
}

void TIniFile::setValue(const QString& section, const QString& key, const QString& value) {
  Section* found = findSection(section);
  // A new section or key is appended at the end, so the existing order of the text is kept.
  if (!found) found = &sections_.emplace_back(Section{section, {}});
  for (Entry& entry : found->entries) {
    if (sameName(entry.key, key)) {
      entry.value = value;
      return;
    }
  }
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
  // The folder is created first. QSaveFile writes to a temporary file and replaces the target only
  // on commit, so a failed write leaves the old file in place.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(toText());
  return file.commit();
}

}  // namespace tevra::app
