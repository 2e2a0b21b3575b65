#include "cli/entry.h"

int main(int argc, char** argv) {
  return varo::exit_status(varo::main(argc, argv));
}
