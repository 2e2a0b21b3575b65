#include "cli/entry.h"

int main(int argc, char** argv) {
  return cli::exit_status(cli::main(argc, argv));
}
