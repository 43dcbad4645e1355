// The speedtest-collector program: where the reports of runs land, with a
// read API, metrics and a dashboard.
#include <iostream>
#include <string>
#include <vector>

#include "collector/program.h"

int main(int argc, char** argv) {
  return collector::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
