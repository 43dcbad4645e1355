// The speedtest-node program: a server node for tests and operators.
#include <iostream>
#include <string>
#include <vector>

#include "node/program.h"

int main(int argc, char** argv) {
  return node::Main(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
