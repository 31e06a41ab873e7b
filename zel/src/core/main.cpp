/*
 * Program entry: hands the arguments to run and returns its exit code.
 */
#include "korvel/zel/run.hpp"

int main(int argc, char** argv) { return korvel::zel::run(argc, argv); }
