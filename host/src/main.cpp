#include "zel_desktop/run.h"

int main(int argc, char** argv) {
  zel::desktop::run(argc, argv);
  return 0;
}
