// Times the reading of a window state file (replication_setting.ini) with many keys: one section,
// N distinct keys, then each key again in upper case (duplicates the reader must resolve).
//
//   state_file_read N [N...]   prints "N keys, B bytes: S s" per size (median of 3 runs)

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "IniFile.h"

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const int n = std::atoi(argv[a]);
    QByteArray text = "[MainForm]\r\n";
    for (int i = 0; i < n / 2; ++i) text += "NormPos" + QByteArray::number(i) + "=1,2,3,4\r\n";
    for (int i = 0; i < n - n / 2; ++i) text += "NORMPOS" + QByteArray::number(i) + "=5,6,7,8\r\n";
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const tevra::app::TIniFile ini = tevra::app::TIniFile::parse(text);
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!ini.value("MainForm", "normpos0")) return 1;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%d keys, %lld bytes: %.3f s\n", n, static_cast<long long>(text.size()),
                seconds[1]);
  }
  return 0;
}
