// kivserverconsole: the KIV Server console. Not built yet.
#include <cstdio>

int main() {
  std::puts("kivserverconsole is not built yet");
  return 1;
}
