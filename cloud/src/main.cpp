/*
 * Starts the cloud service, handing the command line to cloud::run.
 */
#include "korvel/cloud/run.hpp"

int main(int argc, char** argv) {
  return korvel::cloud::run(argc, argv);
}
