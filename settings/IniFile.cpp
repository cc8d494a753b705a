#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <limits>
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
    found->entries[*known].set = true;
    return;
  }
  found->keyIndex.insert(name, found->entries.size());
  found->entries.push_back({key, value, true});
}

QByteArray TIniFile::toText() const { return toText(std::numeric_limits<std::size_t>::max(), nullptr); }

QByteArray TIniFile::toText(std::size_t maxBytes, int* dropped) const {
  // Each line's length as written (UTF-8, CRLF), so that what to leave out is
  // decided before anything is written: the text read back may have grown on
  // the way (LF line ends become CRLF, bytes that were not UTF-8 become
  // three-byte replacement characters).
  struct Line {
    std::size_t bytes;
    bool kept = true;
  };
  std::vector<Line> headers;
  std::vector<std::vector<Line>> entries;
  std::size_t total = 0;
  for (const Section& section : sections_) {
    headers.push_back({static_cast<std::size_t>(section.name.toUtf8().size()) + 4});
    total += headers.back().bytes + (headers.size() > 1 ? 2 : 0);
    auto& lines = entries.emplace_back();
    for (const Entry& entry : section.entries) {
      lines.push_back({static_cast<std::size_t>(entry.key.toUtf8().size() +
                                                entry.value.toUtf8().size()) + 3});
      total += lines.back().bytes;
    }
  }

  int left = 0;
  std::size_t sectionsKept = headers.size();
  const auto dropSection = [&](std::size_t s) {
    headers[s].kept = false;
    total -= headers[s].bytes + (sectionsKept > 1 ? 2 : 0);
    --sectionsKept;
  };
  // From the end: what was only read first, then what was set.
  for (const bool set : {false, true}) {
    for (std::size_t s = sections_.size(); s-- > 0 && total > maxBytes;) {
      const std::vector<Entry>& list = sections_[s].entries;
      if (list.empty() && !set) {
        dropSection(s);
        ++left;
        continue;
      }
      for (std::size_t e = list.size(); e-- > 0 && total > maxBytes;) {
        if (list[e].set != set || !entries[s][e].kept) continue;
        entries[s][e].kept = false;
        total -= entries[s][e].bytes;
        ++left;
      }
      const bool anyKept = std::any_of(entries[s].begin(), entries[s].end(),
                                       [](const Line& line) { return line.kept; });
      if (!list.empty() && !anyKept && headers[s].kept) dropSection(s);
    }
  }
  if (dropped) *dropped = left;

  QByteArray text;
  text.reserve(static_cast<qsizetype>(std::min(total, maxBytes)));
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    if (!headers[s].kept) continue;
    if (!text.isEmpty()) text += "\r\n";
    text += '[' + sections_[s].name.toUtf8() + "]\r\n";
    for (std::size_t e = 0; e < sections_[s].entries.size(); ++e) {
      if (!entries[s][e].kept) continue;
      const Entry& entry = sections_[s].entries[e];
      text += entry.key.toUtf8() + '=' + entry.value.toUtf8() + "\r\n";
    }
  }
  return text;
}

bool TIniFile::save(const QString& path, int* dropped) const {
  if (dropped) *dropped = 0;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // No larger than load() reads back: a file saved beyond that would be
  // refused at every later start.
  file.write(toText(kMaxSettingsFileBytes, dropped));
  return file.commit();
}

}  // namespace tevra::app
