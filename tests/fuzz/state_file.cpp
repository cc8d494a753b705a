// libFuzzer target for TIniFile, the reader and writer of the window's saved state
// (replication_setting.ini), a file that sits beside the program and that anyone may edit.
// Built by scripts/fuzz-settings.sh with clang and -fsanitize=fuzzer,address,undefined;
// window_tests also runs it over its seeds and random inputs.
//
// Beyond the sanitizers' findings it checks, and aborts when one does not hold:
//  - what is written reads back as the same file (writing twice gives the same text);
//  - every key written is found again in its section, with the value the first reading gave;
//  - two keys kept apart in a section are different names without regard to case;
//  - a value set is read back, and setting it again does not add a key.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "IniFile.h"

namespace {

// Names the broken check's line before aborting.
void Check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  tevra::app::TIniFile ini = tevra::app::TIniFile::parse(input);
  const QByteArray once = ini.toText();
  const tevra::app::TIniFile again = tevra::app::TIniFile::parse(once);
  Check(again.toText() == once);

  QString section;
  QList<QString> sectionKeys;
  QString lastKey;
  for (const QByteArray& raw : once.split('\n')) {
    if (raw.isEmpty()) continue;
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith(u'[') && line.endsWith(u']')) {
      section = line.mid(1, line.size() - 2).trimmed();
      sectionKeys.clear();
      lastKey.clear();
      continue;
    }
    const auto equals = line.indexOf(u'=');
    if (equals <= 0) continue;
    const QString key = line.left(equals).trimmed();
    const std::optional<QString> value = again.value(section, key);
    Check(value.has_value());
    Check(ini.value(section, key) == value);
    if (sectionKeys.size() < 40) {
      for (const QString& other : sectionKeys)
        Check(QString::compare(other, key, Qt::CaseInsensitive) != 0);
      sectionKeys.append(key);
    }
    lastKey = key;
  }

  if (!lastKey.isEmpty()) {  // the last key of the last section
    ini.setValue(section, lastKey, QStringLiteral("set"));
    Check(ini.value(section, lastKey) == QStringLiteral("set"));
    Check(ini.toText().count('\n') == once.count('\n'));
  }
  ini.setValue(QStringLiteral("MainForm"), QStringLiteral("AutostartCheckbox_Checked"),
               QStringLiteral("TRUE"));
  const QByteArray first = ini.toText();
  ini.setValue(QStringLiteral("mainform"), QStringLiteral("autostartcheckbox_checked"),
               QStringLiteral("TRUE"));
  Check(ini.toText() == first);
  Check(ini.value(QStringLiteral("MAINFORM"), QStringLiteral("AUTOSTARTCHECKBOX_CHECKED")) ==
        QStringLiteral("TRUE"));
  return 0;
}
