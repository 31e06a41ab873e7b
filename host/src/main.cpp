#include "korvel/desktop/run.hpp"

int main() {
  korvel::desktop::run();
  return 0;
}
