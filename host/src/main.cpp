/*
 * Entry point: hands the arguments to run and exits with status 0 once it returns.
 */
#include "korvel/desktop/run.hpp"

int main(int argc, char** argv) {
  korvel::desktop::run(argc, argv);
  return 0;
}
