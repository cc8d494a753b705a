#include <cstdio>

int main() {
  std::printf("tevra-replication %s\n", TEVRA_VERSION);
  return 0;
}
