#include <cstdio>

int main() {
  std::puts("quarnel-agent");
  return 0;
}
