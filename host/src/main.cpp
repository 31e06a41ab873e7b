#include "zel_desktop/run.h"

int main() {
  zel::desktop::run();
  return 0;
}
