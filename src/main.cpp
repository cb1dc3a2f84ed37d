/*
 * Runs the command dispatcher on the arguments that platform start-up returns.
 */
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::startProgram(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  // Ends the array as argv does; args.size() leaves it uncounted.
  pointers.push_back(nullptr);
  return cli::run(static_cast<int>(args.size()), pointers.data());
}
