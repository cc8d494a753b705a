#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace tevra::app {

// A small in-memory INI file: sections of "key=value" lines, kept in the order
// they were read or first set. Section and key names match without regard to
// letter case; values are read with surrounding blanks and one pair of
// enclosing double quotes removed. Lines that are neither a section header nor
// a key (comments, blanks) are dropped, and so is a leading UTF-8 byte-order
// mark. Reading, lookups and setting a value take time linear in the text (or
// constant per key): names are indexed by their case-folded form.
//
// Our own instead of QSettings: QSettings escapes keys such as
// "NormPos(1920x1080)" and reorders them, and the window-state file must keep
// the exact key layout.
//
// Thread-safety: a plain value; no sharing between threads.
class TIniFile {
 public:
  // The file's contents; a missing or unreadable file counts as empty. When
  // error is given, it is set to the reason a file that is there could not be
  // read (a folder, no permission, larger than kMaxSettingsFileBytes), and
  // cleared otherwise.
  static TIniFile load(const QString& path, QString* error = nullptr);
  static TIniFile parse(const QByteArray& text);

  std::optional<QString> value(const QString& section, const QString& key) const;
  // Replaces the key's value where it stands, or appends the key (and the
  // section) when it is new.
  void setValue(const QString& section, const QString& key, const QString& value);
  bool isEmpty() const { return sections_.empty(); }

  QByteArray toText() const;
  // The text within maxBytes: when the whole would be longer, entries are
  // left out, from the end, first those read from the file and not set
  // since, then (only if still needed) those set; a section left without
  // entries goes with them. dropped, when given, receives how many entries
  // (and empty sections) were left out. Nothing held in memory changes.
  QByteArray toText(std::size_t maxBytes, int* dropped) const;
  // Writes the file atomically, creating its folder when needed, within
  // kMaxSettingsFileBytes so that load() reads it back (see toText). Returns
  // false when it could not be written.
  bool save(const QString& path, int* dropped = nullptr) const;

 private:
  struct Entry {
    QString key;
    QString value;
    bool set = false;  // by setValue, as opposed to read from the file
  };
  struct Section {
    QString name;
    std::vector<Entry> entries;
    QHash<QString, std::size_t> keyIndex;  // folded key -> entries index
  };
  // The section of this name (any case), or nullptr.
  const Section* findSection(const QString& name) const;
  Section* findSection(const QString& name);
  Section& addSection(const QString& name);

  std::vector<Section> sections_;
  QHash<QString, std::size_t> sectionIndex_;  // folded name -> sections_ index
};

}  // namespace tevra::app
