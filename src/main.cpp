#include "cmd/root.h"
#include "cmd/signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the mask and the watcher takes them.
  korvalune::cmd::BlockTerminationSignals();
  korvalune::cmd::Exit(korvalune::cmd::Main(argc, argv));
}
